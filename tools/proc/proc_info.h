// What the process helpers read from /proc: the kept names of the running processes, how many
// carry a given name, and the share of CPU time the host spent busy between two samples of
// /proc/stat. The root is a parameter so that a test can hand in a folder laid out like /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace jevproc {

// The kept name of every process under root (the first line of each <pid>/comm), in the order
// of the pid folders' names compared as text ("1", "10", "2"), as a listing of the folder sorted
// by name gives them. A process that ends while it is read is left out.
std::vector<std::string> ProcessNames(const std::string& root);

// How many processes under root, other than skipPid, have the kept name want. The kernel keeps
// at most 15 bytes of a name, so a kept name of exactly 15 bytes also matches a longer want
// that begins with it.
int CountProcesses(const std::string& root, const std::string& want, pid_t skipPid);

// The first line of /proc/stat ("cpu  user nice system idle iowait irq softirq steal ...") as
// the two sums the busy share needs; ok is false when the line holds no counters.
struct CpuSample {
  long long total = 0;
  long long idle = 0;  // idle plus iowait
  bool ok = false;
};
CpuSample ParseCpuLine(const std::string& line);
CpuSample ReadCpuSample(const std::string& statPath);

// The busy share between two samples in tenths of a percent, rounded half up; 0 when no time
// passed.
long long BusyTenths(const CpuSample& first, const CpuSample& second);

// tenths as the helpers print it: "12.5".
std::string FormatTenths(long long tenths);

}  // namespace jevproc
