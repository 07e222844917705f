// Counts the calls a module makes to the system's DLLs, at its import slots: while an
// ImportCounter lives, every function the module imports from them (the C run-time's DLL
// aside, whose calls are the program's own arithmetic and memory) goes through a thunk that
// counts the call and jumps on to the function, arguments untouched.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parlin::testing {

class ImportCounter {
public:
  explicit ImportCounter(HMODULE module);
  ~ImportCounter();
  ImportCounter(const ImportCounter &) = delete;
  ImportCounter &operator=(const ImportCounter &) = delete;

  // False where the slots could not all be redirected (or the machine is not x64): nothing
  // is counted then.
  bool ok() const { return ok_; }
  // How many functions are counted.
  size_t counted() const { return imports_.size(); }
  void reset();
  // The calls since the last reset: each function's name as many times as it was called,
  // sorted.
  std::vector<std::string> calls() const;

private:
  struct Import {
    std::string name;
    void *original;
  };
  struct Thunk;

  HMODULE module_;
  std::vector<Import> imports_;
  Thunk *thunks_ = nullptr; // one per import, in executable memory
  size_t patched_ = 0;
  bool ok_ = false;
};

} // namespace parlin::testing
