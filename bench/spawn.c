/* Runs one program once for the process benchmarks and prints, on standard output,
 *   STATUS WALL_NS MAXRSS_KB CPU_NS
 * (its exit status, or 128 + the signal that ended it; its wall-clock time from the fork to
 * the reaping; its peak resident size and its user and system time from wait4). Its standard input,
 * output and error are /dev/null, or with -e FILE its standard error goes to FILE.
 *
 *   epd_bench_spawn [-e FILE] -- PROGRAM [ARGS...]
 *
 * Why a program of its own: a child's ru_maxrss is at least the resident size of the process
 * it was forked from (the kernel keeps the forked copy's high-water mark across exec), so a
 * benchmark that holds large test pictures would see them in every figure. This program is
 * small (linked statically where the toolchain can), so the floor it leaves is far below any
 * figure measured. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  const char* err_path = "/dev/null";
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-e") == 0) {
    err_path = argv[i + 1];
    i += 2;
  }
  if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    fprintf(stderr, "usage: epd_bench_spawn [-e FILE] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  char** child_argv = argv + i + 1;

  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int err_fd = open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (null_fd < 0 || err_fd < 0) {
    perror("epd_bench_spawn: /dev/null or the error file");
    return 2;
  }
  const long long start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) {
    perror("epd_bench_spawn: fork");
    return 2;
  }
  if (pid == 0) {
    if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
    execv(child_argv[0], child_argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("epd_bench_spawn: wait4");
      return 2;
    }
  }
  const long long wall = now_ns() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long cpu = ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  printf("%d %lld %ld %lld\n", code, wall, (long)usage.ru_maxrss, cpu);
  return 0;
}
