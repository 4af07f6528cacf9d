#pragma once
// The machine's processes as /proc lists them: each one's parent and name.
#include <sys/types.h>

#include <map>
#include <string>

namespace vexo::testsupport {

struct ProcessEntry {
    pid_t parent = 0;
    std::string name;
};

// Every process by id; one that ends while it is read is left out.
std::map<pid_t, ProcessEntry> process_table();

}  // namespace vexo::testsupport
