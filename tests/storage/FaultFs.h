// Test I/O seam: a file system that hands every call to another one (the
// in-memory file system or the program's real file layer) and fails the
// calls a test chooses, by operation, path and position.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/SysError.h"
#include "storage/ArcIo.h"

namespace arctest {

class FaultFs : public arcio::FileSystem {
public:
    // One call as the rule sees it. Operations: "Open", "Create", "Read",
    // "Write", "SetSize", "Flush", "Sync".
    struct Call {
        std::string op;
        std::string path;
        uint64_t pos = 0;
        uint32_t len = 0;
    };
    // Answers true to make the call fail: reads, writes and size changes
    // give -1, flushes the negated error, opens and creations the error.
    using Rule = std::function<bool(const Call&)>;

    explicit FaultFs(arcio::FileSystem& inner) : inner_(inner) {}

    Rule rule;
    uint32_t error = platform::kErrorIoDevice;
    // Calls failed so far.
    int failed = 0;

    bool Fails(const Call& c) {
        if (!rule || !rule(c)) return false;
        ++failed;
        return true;
    }

    int32_t Open(const std::string& path, bool write, std::unique_ptr<arcio::FileIo>* out) override {
        if (Fails({"Open", path})) return static_cast<int32_t>(error);
        std::unique_ptr<arcio::FileIo> inner;
        int32_t r = inner_.Open(path, write, &inner);
        if (r == 0) *out = std::make_unique<Io>(this, path, std::move(inner));
        return r;
    }
    int32_t Create(const std::string& path) override {
        if (Fails({"Create", path})) return static_cast<int32_t>(error);
        return inner_.Create(path);
    }
    int32_t Remove(const std::string& path) override { return inner_.Remove(path); }
    int32_t Rename(const std::string& from, const std::string& to) override {
        return inner_.Rename(from, to);
    }
    std::vector<std::string> List(const std::string& dir) override { return inner_.List(dir); }
    int32_t Touch(const std::string& path) override { return inner_.Touch(path); }
    bool InMemory() const override { return inner_.InMemory(); }

private:
    class Io : public arcio::FileIo {
    public:
        Io(FaultFs* fs, std::string path, std::unique_ptr<arcio::FileIo> inner)
            : fs_(fs), path_(std::move(path)), inner_(std::move(inner)) {}
        int32_t ReadAt(uint64_t pos, void* buf, uint32_t len) override {
            return fs_->Fails({"Read", path_, pos, len}) ? -1 : inner_->ReadAt(pos, buf, len);
        }
        int32_t WriteAt(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
            return fs_->Fails({"Write", path_, pos, len}) ? -1
                                                          : inner_->WriteAt(pos, buf, len, flags);
        }
        int32_t SetSize(uint64_t size) override {
            return fs_->Fails({"SetSize", path_, size}) ? -1 : inner_->SetSize(size);
        }
        int32_t Flush() override {
            return fs_->Fails({"Flush", path_}) ? -static_cast<int32_t>(fs_->error)
                                                : inner_->Flush();
        }
        int32_t Sync() override {
            return fs_->Fails({"Sync", path_}) ? -static_cast<int32_t>(fs_->error)
                                               : inner_->Sync();
        }
        int64_t Size() override { return inner_->Size(); }

    private:
        FaultFs* fs_;
        std::string path_;
        std::unique_ptr<arcio::FileIo> inner_;
    };

    arcio::FileSystem& inner_;
};

}  // namespace arctest
