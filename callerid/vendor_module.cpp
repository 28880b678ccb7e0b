#include "callerid/vendor_module.h"

#include "common/logging.h"
#include "common/paths.h"

#include <dlfcn.h>

namespace marvix {

namespace {

class UnavailableBox : public LandlineBox {
public:
    explicit UnavailableBox(int32_t code) : m_code(code) {}
    int32_t open(int32_t, int32_t, int32_t) override { return 0; }
    void close(int32_t, int32_t) override {}
    int32_t readValue(int32_t, int32_t) override { return 0; }
    void setCallback(int32_t, int32_t, int32_t, LandlineEventCallback, int32_t, int32_t) override {}
    void setParameter(int32_t, int32_t, int32_t) override {}
    int32_t lastError() override { return m_code; }

private:
    int32_t m_code;
};

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, DlCloser>;

class VendorModuleBox : public LandlineBox {
public:
    explicit VendorModuleBox(ModuleHandle handle) : m_handle(std::move(handle)) {}
    // Once the box has been driven the module stays loaded until the process
    // ends: the maker's library may still run its own thread or hold our
    // callback (an unplugged box is never closed), and unloading its code
    // under it would crash the client on its way out.
    ~VendorModuleBox() override {
        if (m_used)
            (void)m_handle.release();
    }

    // Resolves the six entry points; false (with the missing name in
    // `missing`) when one is absent.
    bool resolve(std::string& missing) {
        return bind(m_open, MARVIX_LANDLINE_OPEN, missing) &&
               bind(m_close, MARVIX_LANDLINE_CLOSE, missing) &&
               bind(m_readValue, MARVIX_LANDLINE_READ_VALUE, missing) &&
               bind(m_setCallback, MARVIX_LANDLINE_SET_CALLBACK, missing) &&
               bind(m_setParameter, MARVIX_LANDLINE_SET_PARAMETER, missing) &&
               bind(m_lastError, MARVIX_LANDLINE_LAST_ERROR, missing);
    }

    int32_t open(int32_t a, int32_t b, int32_t c) override {
        m_used = true;
        return m_open(a, b, c);
    }
    void close(int32_t a, int32_t b) override { m_close(a, b); }
    int32_t readValue(int32_t channel, int32_t item) override { return m_readValue(channel, item); }
    void setCallback(int32_t channel, int32_t mode, int32_t reserved,
                     LandlineEventCallback callback, int32_t user, int32_t flags) override {
        m_used = true;
        m_setCallback(channel, mode, reserved, callback, user, flags);
    }
    void setParameter(int32_t channel, int32_t parameter, int32_t value) override {
        m_setParameter(channel, parameter, value);
    }
    int32_t lastError() override { return m_lastError(); }

private:
    template <typename Fn> bool bind(Fn& fn, const char* name, std::string& missing) {
        fn = reinterpret_cast<Fn>(dlsym(m_handle.get(), name));
        if (!fn)
            missing = name;
        return fn != nullptr;
    }

    ModuleHandle m_handle;
    bool m_used = false;
    marvix_landline_open_fn m_open = nullptr;
    marvix_landline_close_fn m_close = nullptr;
    marvix_landline_read_value_fn m_readValue = nullptr;
    marvix_landline_set_callback_fn m_setCallback = nullptr;
    marvix_landline_set_parameter_fn m_setParameter = nullptr;
    marvix_landline_last_error_fn m_lastError = nullptr;
};

} // namespace

std::unique_ptr<LandlineBox> makeUnavailableBox(int32_t code) {
    return std::make_unique<UnavailableBox>(code);
}

std::unique_ptr<LandlineBox> loadVendorModule(const std::string& path) {
    if (path.empty()) {
        writeSoftwareLogUtf8("landline module: no path set");
        return makeUnavailableBox(kLandlineModuleMissing);
    }
    // dlopen would search the library path for a bare name and the current
    // directory for a relative one; the module belongs to the installation.
    std::string full = path[0] == '/' ? path : moduleFolder() + path;
    dlerror();
    ModuleHandle handle(dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char* error = dlerror();
        writeSoftwareLogUtf8("landline module: " + std::string(error ? error : full));
        return makeUnavailableBox(kLandlineModuleMissing);
    }
    auto box = std::make_unique<VendorModuleBox>(std::move(handle));
    std::string missing;
    if (!box->resolve(missing)) {
        writeSoftwareLogUtf8("landline module: " + full + " lacks " + missing);
        return makeUnavailableBox(kLandlineEntryPointMissing);
    }
    return box;
}

} // namespace marvix
