// The system-call filter of the code jail's processes, and the namespaces a
// jail's supervisor is cloned into.  No Python headers.
#pragma once
#include <linux/filter.h>
#include <sched.h>

#include <cstdint>
#include <vector>

namespace library::kern {

constexpr uint32_t kNamespaces =
    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS;

// The seccomp program of a snippet process, or of a process that builds
// jails (`builds_jails`); each is built once per process, on first use.
const std::vector<sock_filter>& jail_filter(bool builds_jails);

}  // namespace library::kern
