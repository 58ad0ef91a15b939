// A map key in 16 bytes: texts of up to 15 bytes are kept inside it, longer
// ones in one exact-size heap block. A key never changes once made; it reads
// as a std::string_view. The documents' maps hold a million keys and more,
// nearly all short, so a key's size is a good part of a document's memory.
// Not synchronised (a plain value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zolto::datastructures {

class CompactKey {
public:
    CompactKey() noexcept { raw_[kTag] = 0; }
    CompactKey(std::string_view s) { put(s); }
    CompactKey(const char* s) { put(s); }
    CompactKey(const std::string& s) { put(s); }
    CompactKey(const CompactKey& o) { put(o.view()); }
    // A moved-from key is empty.
    CompactKey(CompactKey&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.raw_[kTag] = 0;
    }
    CompactKey& operator=(const CompactKey& o) {
        if (this != &o) *this = CompactKey(o);
        return *this;
    }
    CompactKey& operator=(CompactKey&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.raw_[kTag] = 0;
        }
        return *this;
    }
    ~CompactKey() { release(); }

    std::string_view view() const {
        if (raw_[kTag] != kHeap) return {raw_, static_cast<std::size_t>(raw_[kTag])};
        return {heap_data(), heap_size()};
    }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    const char* data() const { return raw_[kTag] != kHeap ? raw_ : heap_data(); }
    std::size_t size() const { return raw_[kTag] != kHeap ? static_cast<std::size_t>(raw_[kTag]) : heap_size(); }
    char operator[](std::size_t i) const { return data()[i]; }

    friend bool operator==(const CompactKey& a, const CompactKey& b) { return a.view() == b.view(); }
    friend bool operator==(const CompactKey& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const CompactKey& a, const char* b) { return a.view() == std::string_view(b); }
    friend bool operator==(const CompactKey& a, const std::string& b) { return a.view() == std::string_view(b); }
    friend std::ostream& operator<<(std::ostream& out, const CompactKey& k) { return out << k.view(); }

private:
    static constexpr std::size_t kInline = 15;
    static constexpr std::size_t kTag = 15;  // inline length, or kHeap
    static constexpr char kHeap = static_cast<char>(0xFF);

    void put(std::string_view s) {
        if (s.size() <= kInline) {
            if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
            raw_[kTag] = static_cast<char>(s.size());
            return;
        }
        if (s.size() > UINT32_MAX) throw std::length_error("key too long");
        char* p = static_cast<char*>(::operator new(s.size()));
        std::memcpy(p, s.data(), s.size());
        const auto n = static_cast<std::uint32_t>(s.size());
        std::memcpy(raw_, &p, sizeof p);
        std::memcpy(raw_ + sizeof p, &n, sizeof n);
        raw_[kTag] = kHeap;
    }
    const char* heap_data() const {
        const char* p;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    std::size_t heap_size() const {
        std::uint32_t n;
        std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
        return n;
    }
    void release() noexcept {
        if (raw_[kTag] == kHeap) ::operator delete(const_cast<char*>(heap_data()));
        raw_[kTag] = 0;
    }

    alignas(8) char raw_[16];
};
static_assert(sizeof(CompactKey) == 16);

}  // namespace zolto::datastructures
