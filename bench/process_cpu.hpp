#pragma once

// The CPU a process has used, read from /proc, for the benchmarks that time
// an engine server beside their own clock.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

// CPU seconds (user and system) a process has used so far, all threads.
inline double process_cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = stat.rfind(')');
  std::vector<std::string> fields;
  std::string f;
  for (std::size_t i = at + 2; i < stat.size(); ++i) {
    if (stat[i] == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f.push_back(stat[i]);
    }
  }
  // utime and stime, fields 14 and 15 of the whole line.
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
