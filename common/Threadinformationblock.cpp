/*
 * Builds and prints wait chains. GetChain starts at a thread, asks FindLockWait which MySync lock
 * it is blocked on, appends the thread and the lock, and moves on to the lock's owner. ReportChain
 * turns those nodes into one line of text and passes it to Output piece by piece. ReportThread
 * first checks that the thread is alive. Open, Close and Prepare only set flags.
 */
#include "common/Threadinformationblock.h"

#include <unistd.h>

#include <cstdio>
#include <unordered_set>

#include "common/Mycriticalsection.h"
#include "platform/ProcessInfo.h"

namespace kelda {

const char* WaitObjectTypeName(uint32_t type) {
    static const char* const kNames[] = {
        "None",       "CriticalSection", "SendMessage", "Mutex",         "ALPC",    "COM",
        "ThreadWait", "ProcessWait",     "Thread",      "COMActivation", "Unknown", "Max"};
    // The type indexes the name table; any type past the last entry yields Unknown.
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Unknown";
}

WaitChainTraversal::WaitChainTraversal() : process_id_(static_cast<uint32_t>(getpid())) {}

WaitChainTraversal::~WaitChainTraversal() {
    Close();
}

int WaitChainTraversal::Output(const std::string&) {
    return 0;
}

int WaitChainTraversal::OnThread(uint32_t) {
    return 0;
}

void WaitChainTraversal::Prepare() {
    // Reading the own process's lock waits needs no privilege.
    prepared_ = true;
}

void WaitChainTraversal::Open() {
    if (!prepared_) Prepare();
    // Closing first lets Open be called again on a traversal that is already open.
    Close();
    open_ = true;
}

void WaitChainTraversal::Close() {
    open_ = false;
}

uint32_t WaitChainTraversal::ReportThread(uint32_t thread_id) {
    // A thread that has ended gives 0 and produces no output.
    if (!platform::ThreadAlive(thread_id)) return 0;
    return ReportChain(thread_id);
}

int WaitChainTraversal::GetChain(uint32_t thread_id, std::vector<Node>* nodes, bool* cycle) {
    // Bounded: a chain longer than every thread of the process is impossible
    // without a cycle, which the visited set catches.
    constexpr size_t kMaxNodes = 4096;
    std::unordered_set<uint32_t> visited;
    uint32_t current = thread_id;
    *cycle = false;
    while (nodes->size() < kMaxNodes) {
        LockWait wait;
        bool blocked = FindLockWait(current, &wait);
        Node thread;
        thread.thread_id = current;
        thread.blocked = blocked;
        nodes->push_back(thread);
        // A thread seen before closes a loop: its node is still appended, so the printed chain
        // ends where the loop begins again.
        if (!visited.insert(current).second) {
            *cycle = true;
            break;
        }
        // An unblocked thread ends the chain; a blocked one is followed by an object node for its
        // lock and then by the lock's owner.
        if (!blocked) break;
        Node object;
        object.is_thread = false;
        object.object_type = kWaitCriticalSection;
        object.object_name = wait.lock_name;
        nodes->push_back(object);
        if (wait.owner_thread == 0) break;  // just released: the wait ends now
        current = wait.owner_thread;
    }
    return 0;
}

uint32_t WaitChainTraversal::ReportChain(uint32_t thread_id) {
    constexpr size_t kShown = 16;
    std::vector<Node> nodes;
    bool cycle = false;
    if (int error = GetChain(thread_id, &nodes, &cycle); error != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "#%u WCT Error 0x%X\n", thread_id,
                      static_cast<unsigned>(error));
        Output(text);
        return 0;
    }
    // Only the first 16 nodes are printed: 20 nodes give shown 16 and a tail of " -> 4 more
    // nodes".
    size_t excess = nodes.size() > kShown ? nodes.size() - kShown : 0;
    size_t shown = nodes.size() - excess;
    Output(cycle ? "Deadlock ! " : "Wait chain ");
    uint32_t result = 0;
    for (size_t i = 0; i < shown; ++i) {
        const Node& node = nodes[i];
        std::string text = i == 0 ? "" : " -> ";
        if (node.is_thread) {
            // Process id 0 or our own id marks a thread of this process; other threads are printed
            // as process:#thread.
            bool own = node.process_id == 0 || node.process_id == process_id_;
            text += "#";
            if (!own) text += std::to_string(node.process_id) + ":#";
            text += std::to_string(node.thread_id);
            text += node.blocked ? " Blocked" : " Running";
            Output(text);
            if (own) {
                // A single node is a thread that waits for nothing, so OnThread is not called for
                // it, though result still takes its id.
                if (nodes.size() > 1) OnThread(node.thread_id);
                result = node.thread_id;
            }
        } else {
            text += WaitObjectTypeName(node.object_type);
            if (node.abandoned) text += " Abandoned";
            if (!node.object_name.empty()) text += " " + node.object_name;
            Output(text);
        }
    }
    Output(excess ? " -> " + std::to_string(excess) + " more nodes\n" : "\n");
    return result;
}

}  // namespace kelda
