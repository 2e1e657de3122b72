// Test helper: a host configuration service in memory. Sections are lists of
// key/value pairs; the service answers entry 2 (one by one), entry 7 (one
// key), entry 10 (the file name) and, unless switched off, entry 27 (the whole
// section). It records the capacities that entry 27 was called with. Linking
// makes it the archive's host service with the given version word; the
// destructor unlinks it. One instance at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/brcall/brcall.h"
#include "storage/Deb.h"

namespace kelda_test {

class FakeConfigHost {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    explicit FakeConfigHost(uint16_t version = 0x700) {
        self_ = this;
        service_.EnumSection = &Enum;
        service_.GetString = &GetString;
        service_.ConfigFileName = &FileName;
        service_.GetSection = &GetSection;
        kelda::LinkHostService(version, &service_);
    }
    ~FakeConfigHost() {
        kelda::LinkHostService(0, nullptr);
        self_ = nullptr;
    }
    FakeConfigHost(const FakeConfigHost&) = delete;
    FakeConfigHost& operator=(const FakeConfigHost&) = delete;

    void SetVersion(uint16_t version) { kelda::LinkHostService(version, &service_); }
    void Set(const std::string& section, Pairs pairs) { sections_[section] = std::move(pairs); }
    void Remove(const std::string& section) { sections_.erase(section); }
    // Switches entry 27 off (older hosts) or on.
    void SetWholeSection(bool on) { service_.GetSection = on ? &GetSection : nullptr; }
    // A raw block for entry 27 instead of the pairs (any bytes).
    void SetRawBlock(std::string block) {
        raw_ = std::move(block);
        use_raw_ = true;
    }
    // Makes entry 27 write this many extra bytes past the capacity it was given.
    void SetOverrun(size_t bytes) { overrun_ = bytes; }
    void SetFileName(std::string name) { file_name_ = std::move(name); }

    std::vector<int32_t> capacities;  // entry 27: the capacity of each call
    int enum_calls = 0;

private:
    static inline FakeConfigHost* self_ = nullptr;

    const Pairs* Find(const char* section) const {
        auto it = sections_.find(section ? section : "");
        return it == sections_.end() ? nullptr : &it->second;
    }

    static int32_t Enum(int32_t first, const char** value, const char** key, const char* section) {
        FakeConfigHost& h = *self_;
        ++h.enum_calls;
        if (first) {
            h.enum_ = h.Find(section);
            h.enum_next_ = 0;
        }
        if (h.enum_ == nullptr || h.enum_next_ >= h.enum_->size()) return 0;
        const auto& e = (*h.enum_)[h.enum_next_++];
        // A key or value of "<null>" is delivered as a null pointer.
        *key = e.first == "<null>" ? nullptr : e.first.c_str();
        *value = e.second == "<null>" ? nullptr : e.second.c_str();
        return 1;
    }

    static uint32_t GetString(uint32_t size, char* buffer, const char* def, const char* key,
                              const char* section) {
        if (size == 0) return 0;
        std::string v = def ? def : "";
        if (const Pairs* p = self_->Find(section)) {
            for (const auto& e : *p) {
                if (e.first == key) {
                    v = e.second;
                    break;
                }
            }
        }
        const size_t n = std::min<size_t>(v.size(), size - 1);
        std::memcpy(buffer, v.data(), n);
        buffer[n] = 0;
        return static_cast<uint32_t>(n);
    }

    static const char* FileName() { return self_->file_name_.c_str(); }

    static int32_t GetSection(int32_t* capacity, char* buffer, const char* section) {
        FakeConfigHost& h = *self_;
        h.capacities.push_back(*capacity);
        std::string block;
        if (h.use_raw_) {
            block = h.raw_;
        } else {
            const Pairs* p = h.Find(section);
            if (p == nullptr) return 0;
            for (const auto& e : *p) {
                block += e.first;
                block.push_back('\0');
                block += e.second;
                block.push_back('\0');
            }
            block.push_back('\0');
        }
        if (static_cast<size_t>(*capacity) < block.size()) {
            *capacity = static_cast<int32_t>(block.size());
            return 0;
        }
        std::memcpy(buffer, block.data(), block.size());
        if (h.overrun_ != 0) std::memset(buffer + *capacity, 'x', h.overrun_);
        return 1;
    }

    BRCALL_SERVICE service_{};
    std::map<std::string, Pairs> sections_;
    const Pairs* enum_ = nullptr;
    size_t enum_next_ = 0;
    std::string raw_;
    bool use_raw_ = false;
    size_t overrun_ = 0;
    std::string file_name_;
};

}  // namespace kelda_test
