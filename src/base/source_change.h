// A change in the source tree, as the watcher reports it, whoever made it. Neutral: what
// the layer is told of it is the host's business.
#pragma once

#include <functional>
#include <string>

namespace parlin {

enum class ChangeAction {
  kAdded,    // created, or renamed to this name
  kRemoved,  // deleted, or renamed away from this name
  kModified, // contents, size, times, attributes or security
  kLost,     // the system dropped changes: whatever was known of the tree may be stale
  kOther,    // an action the system reports that none of these names
};

enum class EntryKind { kUnknown, kFile, kDirectory };

struct SourceChange {
  const std::string &path; // a FUSE path: "/" then the names, "/"-separated
  ChangeAction action;
  EntryKind kind;
};

using ChangeSink = std::function<void(const SourceChange &)>;

// Something that reports changes from a thread of its own, for as long as it runs.
class ChangeFeed {
public:
  virtual ~ChangeFeed() = default;
  // Starts reporting; later calls do nothing.
  virtual void start() = 0;
  // Ends the reporting and waits for it: the sink is not called once stop() has returned.
  virtual void stop() = 0;
};

} // namespace parlin
