/*
 * Extends the desktop by asking GNOME's display service over D-Bus for its state, planning a new
 * layout and sending that back. readState() turns the reply into plain structs, planExtend() works
 * on those alone, and configVariant() packs the plan with the serial of the state it was made
 * from. After applying, the state is read a second time, and that reading decides the result. The
 * lookup helpers return pointers into the DisplayState or monitor they are given, so that object
 * must outlive them and stay unchanged.
 */
#include "devices/display_config.h"

#include "common/logging.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace marvix {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Falls back to the first logical monitor when none is flagged, so the result is null only when
// the list is empty. planExtend() relies on getting an address inside state.logicalMonitors.
const LogicalMonitor* primaryLogical(const DisplayState& state) {
    for (const LogicalMonitor& l : state.logicalMonitors)
        if (l.primary)
            return &l;
    return state.logicalMonitors.empty() ? nullptr : &state.logicalMonitors.front();
}

const DisplayMonitor* monitorNamed(const DisplayState& state, const std::string& connector) {
    for (const DisplayMonitor& m : state.monitors)
        if (m.connector == connector)
            return &m;
    return nullptr;
}

const DisplayMode* currentMode(const DisplayMonitor& m) {
    for (const DisplayMode& mode : m.modes)
        if (mode.current)
            return &mode;
    return nullptr;
}

const DisplayMode* preferredMode(const DisplayMonitor& m) {
    for (const DisplayMode& mode : m.modes)
        if (mode.preferred)
            return &mode;
    return nullptr;
}

// The order of `a` and `b` is the caller's order of preference. With neither, the first listed
// mode is used, so null means that the monitor lists no modes.
const DisplayMode* firstOf(const DisplayMode* a, const DisplayMode* b, const DisplayMonitor& m) {
    if (a)
        return a;
    if (b)
        return b;
    return m.modes.empty() ? nullptr : &m.modes.front();
}

} // namespace

std::string primaryConnector(const DisplayState& state) {
    const LogicalMonitor* primary = primaryLogical(state);
    // With no logical monitor at all the first connected monitor counts as primary, so a name from
    // here does not prove that primaryLogical() finds something.
    for (const DisplayMonitor& m : state.monitors)
        if (!primary || contains(primary->connectors, m.connector))
            return m.connector;
    return {};
}

std::string secondConnector(const DisplayState& state) {
    const std::string primary = primaryConnector(state);
    // When the primary is unknown its name is empty and the first monitor is returned here, so
    // callers test the primary's name as well.
    for (const DisplayMonitor& m : state.monitors)
        if (m.connector != primary)
            return m.connector;
    return {};
}

bool isExtended(const DisplayState& state) {
    const std::string primary = primaryConnector(state), second = secondConnector(state);
    if (primary.empty() || second.empty())
        return false;
    // The first logical monitor holding the second connector decides. One place with {eDP-1,
    // HDMI-1} is a mirror and gives false; eDP-1 and HDMI-1 in separate places give true. A second
    // monitor in no place at all is switched off and also gives false.
    for (const LogicalMonitor& l : state.logicalMonitors)
        if (contains(l.connectors, second))
            return !contains(l.connectors, primary);
    return false;
}

ExtendPlan planExtend(const DisplayState& state) {
    // The outcome starts as Impossible, so the early returns below only have to fill in the
    // reason.
    ExtendPlan plan;
    const std::string primary = primaryConnector(state), second = secondConnector(state);
    const LogicalMonitor* primaryPlace = primaryLogical(state);
    if (primary.empty() || !primaryPlace) {
        plan.reason = "no primary monitor";
        return plan;
    }
    if (second.empty()) {
        plan.reason = "only one monitor is connected";
        return plan;
    }
    if (isExtended(state)) {
        plan.outcome = ExtendPlan::AlreadyExtended;
        return plan;
    }
    // Both names were taken from state.monitors, so monitorNamed() finds them and the pointers can
    // be dereferenced.
    const DisplayMonitor& first = *monitorNamed(state, primary);
    const DisplayMonitor& other = *monitorNamed(state, second);
    // The primary keeps the mode it is running, while the second monitor goes to its preferred
    // one, because its current mode may be one it runs only to mirror the primary.
    const DisplayMode* firstMode = firstOf(currentMode(first), preferredMode(first), first);
    const DisplayMode* otherMode = firstOf(preferredMode(other), currentMode(other), other);
    if (!firstMode || !otherMode) {
        plan.reason = "monitor " + (firstMode ? second : primary) + " lists no mode";
        return plan;
    }
    // The primary's width as the layout counts it: turned by 90 or 270
    // degrees it is the mode's height; in logical pixels it shrinks by the
    // scale.
    double width = (primaryPlace->transform % 2) ? firstMode->height : firstMode->width;
    // Example: a 3840x2160 mode at scale 2 is 3840 / 2 = 1920 wide in layout mode 1, or 2160 / 2 =
    // 1080 when turned by 90 degrees. In layout mode 2 it stays 3840 or 2160. The test on the
    // scale prevents a division by zero.
    if (state.layoutMode == 1 && primaryPlace->scale > 0)
        width /= primaryPlace->scale;
    // Only the primary connector is listed here. That takes the second monitor out of a shared
    // place and so ends the mirroring.
    plan.config.push_back({primaryPlace->x,
                           primaryPlace->y,
                           primaryPlace->scale,
                           primaryPlace->transform,
                           true,
                           {{primary, firstMode->id}}});
    // Starts where the primary ends. Fractional scales need the rounding: 2560 / 1.5 = 1706.67
    // becomes 1707, so a primary at x = 0 puts the second monitor at x = 1707.
    plan.config.push_back({primaryPlace->x + static_cast<int>(std::lround(width)),
                           primaryPlace->y,
                           1.0,
                           0,
                           false,
                           {{second, otherMode->id}}});
    for (const LogicalMonitor& l : state.logicalMonitors) {
        // Comparing addresses works because primaryPlace points into this same vector.
        if (&l == primaryPlace)
            continue;
        // The primary flag is false for every kept place, since the entry above already carries it
        // and the layout has one primary.
        LogicalMonitorConfig kept{l.x, l.y, l.scale, l.transform, false, {}};
        for (const std::string& connector : l.connectors) {
            const DisplayMonitor* m = monitorNamed(state, connector);
            // A connector that is not among the monitors, or whose monitor lists no modes, gets no
            // mode here and is left out below.
            const DisplayMode* mode = m ? firstOf(currentMode(*m), preferredMode(*m), *m) : nullptr;
            if (connector != primary && connector != second && mode)
                kept.monitors.emplace_back(connector, mode->id);
        }
        // A place that has lost all its monitors is dropped instead of being sent with an empty
        // list.
        if (!kept.monitors.empty())
            plan.config.push_back(kept);
    }
    plan.outcome = ExtendPlan::Apply;
    return plan;
}

namespace {

constexpr char kBusName[] = "org.gnome.Mutter.DisplayConfig";
constexpr char kObjectPath[] = "/org/gnome/Mutter/DisplayConfig";
constexpr char kInterface[] = "org.gnome.Mutter.DisplayConfig";
// ApplyMonitorsConfig's methods: 0 verify, 1 temporary, 2 persistent.
constexpr uint32_t kTemporary = 1;

bool boolProperty(GVariant* properties, const char* name) {
    // The lookup writes a gboolean, which is an int, so a C++ bool must not be passed in its
    // place. Missing properties, a missing name and a value of another type all read as false.
    gboolean value = FALSE;
    return properties && g_variant_lookup(properties, name, "b", &value) && value;
}

// Expects a reply of exactly the type that currentState() demands. The iterators and "@" values
// obtained here are owned and released by hand, while "&s" strings point into their variant and
// are copied into std::string before it is released.
DisplayState readState(GVariant* reply) {
    DisplayState state;
    GVariantIter* monitors = nullptr;
    GVariantIter* logical = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(reply, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})",
                  &state.serial, &monitors, &logical, &properties);
    GVariant* monitor = nullptr;
    // g_variant_iter_next() hands out a new reference each round, so the body must unref it;
    // leaving the loop early would need the same cleanup.
    while (g_variant_iter_next(monitors, "@((ssss)a(siiddada{sv})a{sv})", &monitor)) {
        DisplayMonitor m;
        const gchar* connector = nullptr;
        GVariantIter* modes = nullptr;
        // A null pointer skips a value the plan does not use, but its place in the argument list
        // must stay so that the later ones line up with the format.
        g_variant_get(monitor, "((&ssss)a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr,
                      nullptr, &modes, nullptr);
        m.connector = connector;
        GVariant* mode = nullptr;
        while (g_variant_iter_next(modes, "@(siiddada{sv})", &mode)) {
            DisplayMode d;
            const gchar* id = nullptr;
            GVariant* modeProperties = nullptr;
            g_variant_get(mode, "(&siidd@ad@a{sv})", &id, &d.width, &d.height, nullptr, nullptr,
                          nullptr, &modeProperties);
            d.id = id;
            d.current = boolProperty(modeProperties, "is-current");
            d.preferred = boolProperty(modeProperties, "is-preferred");
            g_variant_unref(modeProperties);
            g_variant_unref(mode);
            m.modes.push_back(d);
        }
        g_variant_iter_free(modes);
        g_variant_unref(monitor);
        state.monitors.push_back(m);
    }
    g_variant_iter_free(monitors);
    GVariant* place = nullptr;
    while (g_variant_iter_next(logical, "@(iiduba(ssss)a{sv})", &place)) {
        LogicalMonitor l;
        gboolean primary = FALSE;
        GVariantIter* shown = nullptr;
        // The values are written straight into the struct, so the field types must match the
        // format letters: int for "i", double for "d", uint32_t for "u". The primary flag goes
        // through a gboolean for the same reason.
        g_variant_get(place, "(iiduba(ssss)@a{sv})", &l.x, &l.y, &l.scale, &l.transform, &primary,
                      &shown, nullptr);
        l.primary = primary;
        const gchar* connector = nullptr;
        while (g_variant_iter_next(shown, "(&ssss)", &connector, nullptr, nullptr, nullptr))
            l.connectors.emplace_back(connector);
        g_variant_iter_free(shown);
        g_variant_unref(place);
        state.logicalMonitors.push_back(l);
    }
    g_variant_iter_free(logical);
    // When the property is absent or of another type, the default of 1 from DisplayState remains.
    guint32 layoutMode = 0;
    if (properties && g_variant_lookup(properties, "layout-mode", "u", &layoutMode))
        state.layoutMode = layoutMode;
    if (properties)
        g_variant_unref(properties);
    return state;
}

// Owns the GError and frees it on leaving the scope. One object serves several calls in a row,
// which works because GLib needs the pointer to be null before a call and the caller returns after
// the first failure. Pass it by reference: a copy would free the same GError twice.
struct Error {
    GError* error = nullptr;
    ~Error() {
        if (error)
            g_error_free(error);
    }
    // True when the bus itself answers that the name has no owner. The caller then reports
    // NoInterface without a log line, unlike a service that is there but fails.
    bool nobodyThere() const {
        return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    }
    std::string text() const { return error ? error->message : "?"; }
};

// GetCurrentState; nullopt with `error` set when the call failed.
std::optional<DisplayState> currentState(GDBusConnection* bus, int waitMs, Error& error) {
    // The expected reply type makes GDBus turn an answer of another shape into an error, so
    // readState() needs no checks of its own. Without auto-start, asking never launches the
    // service.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kInterface, "GetCurrentState", nullptr,
        G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, waitMs, nullptr, &error.error);
    if (!reply)
        return std::nullopt;
    DisplayState state = readState(reply);
    g_variant_unref(reply);
    return state;
}

// Returns a floating variant, which the D-Bus call takes over, so the caller must not unref it.
GVariant* configVariant(uint32_t serial, const std::vector<LogicalMonitorConfig>& config) {
    GVariantBuilder places;
    g_variant_builder_init(&places, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (const LogicalMonitorConfig& l : config) {
        GVariantBuilder shown;
        g_variant_builder_init(&shown, G_VARIANT_TYPE("a(ssa{sv})"));
        // The per-monitor properties are sent empty. An array without elements needs its element
        // type spelled out, as there is no child to take it from.
        for (const auto& [connector, mode] : l.monitors)
            g_variant_builder_add(&shown, "(ss@a{sv})", connector.c_str(), mode.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        g_variant_builder_add(&places, "(iidub@a(ssa{sv}))", l.x, l.y, l.scale, l.transform,
                              l.primary ? TRUE : FALSE, g_variant_builder_end(&shown));
    }
    return g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, kTemporary,
                         g_variant_builder_end(&places),
                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

} // namespace

// Makes up to three calls on the bus, each bounded by waitMs, so with the default of 2000 the
// calls can block for about 6 seconds, besides the time to connect.
ExtendResult mutterExtendDesktop(int waitMs) {
    // The session bus as the session names it; never one started for the
    // occasion (GLib's autolaunch would leave a bus of its own behind).
    std::string address;
    // A variable that is set but empty counts as unset and leads to the socket in the runtime
    // directory.
    if (const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        address = named;
    if (address.empty()) {
        const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
            address = "unix:path=" + socket;
    }
    if (address.empty())
        return ExtendResult::NoInterface;
    Error error;
    // This connection is private to the call, so every return below has to release it. The
    // message-bus flag makes GDBus register with the bus, without which calls to a named service
    // are not possible.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    if (!bus)
        return ExtendResult::NoInterface;
    std::optional<DisplayState> state = currentState(bus, waitMs, error);
    if (!state) {
        g_object_unref(bus);
        if (error.nobodyThere())
            return ExtendResult::NoInterface;
        writeSoftwareLogUtf8("extend: GNOME's display configuration did not answer: " +
                             error.text());
        return ExtendResult::Failed;
    }
    const ExtendPlan plan = planExtend(*state);
    if (plan.outcome == ExtendPlan::AlreadyExtended) {
        g_object_unref(bus);
        return ExtendResult::Extended;
    }
    if (plan.outcome == ExtendPlan::Impossible) {
        g_object_unref(bus);
        writeSoftwareLogUtf8("extend: " + plan.reason);
        return ExtendResult::Failed;
    }
    GVariant* applied =
        g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "ApplyMonitorsConfig",
                                    configVariant(state->serial, plan.config), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, waitMs, nullptr, &error.error);
    if (!applied) {
        g_object_unref(bus);
        writeSoftwareLogUtf8("extend: GNOME refused the extended layout: " + error.text());
        return ExtendResult::Failed;
    }
    // Only the success of the call matters; the content of the reply is not read.
    g_variant_unref(applied);
    // The answer is what the desktop shows now, not what was asked for.
    std::optional<DisplayState> after = currentState(bus, waitMs, error);
    g_object_unref(bus);
    if (after && isExtended(*after))
        return ExtendResult::Extended;
    // The earlier calls succeeded and left `error` empty, so its text here belongs to the second
    // reading of the state.
    writeSoftwareLogUtf8(after ? "extend: GNOME took the layout but the second monitor is not "
                                 "extended"
                               : "extend: GNOME's display configuration did not answer: " +
                                     error.text());
    return ExtendResult::Failed;
}

} // namespace marvix
