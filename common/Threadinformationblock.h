// The wait-chain report that names the threads and locks a blocked thread
// waits for. (The call-stack report is ReportCallStack of Trace.h; with a log
// hook installed its lines go to the program log.)
//
// This platform has no system wait-chain service; the chain is built from the
// waits that MySync records (a thread blocked acquiring a MySync waits for the
// lock, the lock for its owner). Other waits show the thread as running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelda {

// Object types of wait-chain nodes and their names.
enum WaitObjectType : uint32_t {
    kWaitNone = 0,
    kWaitCriticalSection = 1,
    kWaitSendMessage = 2,
    kWaitMutex = 3,
    kWaitAlpc = 4,
    kWaitCom = 5,
    kWaitThreadWait = 6,
    kWaitProcessWait = 7,
    kWaitThread = 8,
    kWaitComActivation = 9,
    kWaitUnknown = 10,
    kWaitMax = 11,
};
const char* WaitObjectTypeName(uint32_t type);

// Belongs to one thread.
class WaitChainTraversal {
public:
    struct Node {
        bool is_thread = true;
        // Thread node.
        uint32_t process_id = 0;  // 0: this process
        uint32_t thread_id = 0;
        bool blocked = false;
        // Object node.
        uint32_t object_type = kWaitNone;
        bool abandoned = false;
        std::string object_name;
    };

    WaitChainTraversal();
    virtual ~WaitChainTraversal();

    // Receives each piece of a report; answers 0 in the base (no output).
    virtual int Output(const std::string& text);
    // Called for every thread of this process in a chain of more than one
    // node; answers 0 in the base.
    virtual int OnThread(uint32_t thread_id);

    void Prepare();
    void Open();
    void Close();
    bool IsOpen() const { return open_; }
    bool Available() const { return true; }

    // The chain of a thread that still runs, else 0.
    uint32_t ReportThread(uint32_t thread_id);
    // The name later code uses for ReportThread.
    uint32_t BlockingThread(uint32_t thread_id) { return ReportThread(thread_id); }
    // Outputs the chain of the thread; returns the last thread of this process
    // found in it (0 when none).
    uint32_t ReportChain(uint32_t thread_id);

protected:
    // Fills the nodes of the chain in order (all of them, however many), the
    // cycle flag, and answers 0 or an error number. Built from MySync waits.
    virtual int GetChain(uint32_t thread_id, std::vector<Node>* nodes, bool* cycle);

private:
    uint32_t process_id_;
    bool prepared_ = false;
    bool open_ = false;
};

}  // namespace kelda
