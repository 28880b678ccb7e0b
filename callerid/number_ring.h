// The caller numbers waiting for the host window: eight slots of fixed size
// and the index of the slot the next number goes into. The caller-ID thread
// writes a slot and posts its index; the host window's thread reads the slot
// when the message arrives. Eight slots give the reader time before a slot is
// reused.
//
// Every member may be called from any thread. A short lock keeps a reader
// from seeing a slot half written; it is never held while posting.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace marvix {

template <size_t SlotBytes> class NumberRing {
public:
    static constexpr int32_t kSlots = 8;
    // A slot holds a NUL-terminated single-byte text of at most this many bytes.
    static constexpr size_t kMaxText = SlotBytes - 1;

    // The slot the next number goes into, 0 to 7.
    int32_t slotIndex() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_index;
    }
    // Fills the slot named by the slot index with zeros; returns that index.
    int32_t clearNext() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_slots[m_index].fill(0);
        return m_index;
    }
    // Copies at most kMaxText bytes of `text`, up to its first zero byte, into
    // `slot`, which clearNext() zeroed before.
    void write(int32_t slot, std::string_view text) {
        if (slot < 0 || slot >= kSlots)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        std::memcpy(m_slots[slot].data(), text.data(), textLength(text));
    }
    // clearNext(), write() and advance() in one step, so that numbers arriving
    // on two threads at once (two channels of one box) take two slots.
    // Returns the slot written.
    int32_t store(std::string_view text) {
        std::lock_guard<std::mutex> lock(m_lock);
        int32_t slot = m_index;
        m_slots[slot].fill(0);
        std::memcpy(m_slots[slot].data(), text.data(), textLength(text));
        m_index = (m_index + 1) % kSlots;
        return slot;
    }
    // Moves the slot index on by one, from 7 back to 0.
    void advance() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_index = (m_index + 1) % kSlots;
    }
    // The text in `slot` up to its first zero byte; empty for a slot outside 0..7.
    std::string number(int64_t slot) const {
        if (slot < 0 || slot >= kSlots)
            return {};
        std::lock_guard<std::mutex> lock(m_lock);
        const auto& bytes = m_slots[slot];
        return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
    }
    // The whole slot, zeros included (tests).
    std::array<char, SlotBytes> slotBytes(int32_t slot) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_slots.at(slot);
    }

private:
    static size_t textLength(std::string_view text) {
        size_t n = 0;
        while (n < text.size() && n < kMaxText && text[n] != '\0')
            ++n;
        return n;
    }

    mutable std::mutex m_lock;
    std::array<std::array<char, SlotBytes>, kSlots> m_slots{};
    int32_t m_index = 0;
};

// Numbers from the landline caller-ID box: 8 slots of 36 bytes.
using LandlineNumberRing = NumberRing<36>;
// Numbers from the mobile phone: 8 slots of 64 bytes.
using MobileNumberRing = NumberRing<64>;

} // namespace marvix
