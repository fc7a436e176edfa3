// Finding the Node.js executable that runs the sidecar.
#pragma once

#include <string>
#include <vector>

namespace velmora::dshbridge {

struct NodeInfo {
  std::string path;     // the executable; empty when none works
  std::string version;  // what it printed for -v, trimmed
};

// The places a Node.js executable is looked for, in order: $VELMORA_NODE, `node` on PATH, the
// runtimes the DSH desktop application keeps (under $DSH_HOME, else ~/.dsh), then the usual
// system install folders.
std::vector<std::string> NodeCandidates();

// The first candidate that exists as a file and prints a version for -v within 3 seconds (each
// candidate tried once). The version is reported, never compared.
NodeInfo DetectNodeFrom(const std::vector<std::string>& candidates);
inline NodeInfo DetectNode() { return DetectNodeFrom(NodeCandidates()); }

// The executable file named `name` on the search path; empty when there is none.
std::string LookPath(const std::string& name);

}  // namespace velmora::dshbridge
