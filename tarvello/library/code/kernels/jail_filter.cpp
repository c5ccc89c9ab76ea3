#include "code/kernels/jail_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace library::kern {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the code jail knows the system calls of x86_64 and aarch64 only"
#endif

// System calls the snippet never needs and that reach past its process:
// debugging and reading other processes, key rings, mounts and namespaces,
// kernel modules and images, BPF and performance counters, clocks, swap.
const long kDenied[] = {
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_kcmp,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_unshare,
    SYS_setns,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_acct,
    SYS_userfaultfd,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_move_mount,
    SYS_open_tree,
    SYS_mount_setattr,
    SYS_quotactl,
    SYS_syslog,
    SYS_vhangup,
    SYS_settimeofday,
    SYS_clock_settime,
    SYS_clock_adjtime,
    SYS_adjtimex,
    SYS_sethostname,
    SYS_setdomainname,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_pidfd_getfd,
    // Memory that no process's address space counts: anonymous files and
    // System V segments.
    SYS_memfd_create,
    SYS_memfd_secret,
    SYS_shmget,
#if defined(__x86_64__)
    SYS_iopl,
    SYS_ioperm,
    SYS_lookup_dcookie,
#endif
};

// Building a nested jail takes mounts and clones into new namespaces; a
// filter for a process that builds jails lets exactly those through.
bool jail_building_call(long nr) {
  return nr == SYS_mount || nr == SYS_mount_setattr || nr == SYS_pivot_root || nr == SYS_umount2;
}

std::vector<sock_filter> seccomp_program(bool builds_jails) {
  std::vector<sock_filter> p;
  auto stmt = [&](uint16_t code, uint32_t k) { p.push_back(BPF_STMT(code, k)); };
  auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { p.push_back(BPF_JUMP(code, k, jt, jf)); };
  const uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000u, 0, 1);  // the x32 call table
  stmt(BPF_RET | BPF_K, deny);
#endif
  for (long nr : kDenied) {
    if (builds_jails && jail_building_call(nr)) continue;
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    stmt(BPF_RET | BPF_K, deny);
  }
  // clone3 passes its flags in memory the filter cannot read: C libraries
  // fall back to clone when it is missing.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
  // clone itself, but never into new namespaces.
  if (builds_jails) {
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return p;
  }
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
  jump(BPF_JMP | BPF_JSET | BPF_K, kNamespaces | CLONE_NEWCGROUP, 0, 1);
  stmt(BPF_RET | BPF_K, deny);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  return p;
}
}  // namespace

const std::vector<sock_filter>& jail_filter(bool builds_jails) {
  static const std::vector<sock_filter> snippet = seccomp_program(false);
  static const std::vector<sock_filter> builder = seccomp_program(true);
  return builds_jails ? builder : snippet;
}

}  // namespace library::kern
