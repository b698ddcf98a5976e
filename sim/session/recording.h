// A session's inputs written down as a script in labsim's script language
// (script.h), each at its cycle, so that `labsim run IMAGE --script FILE`
// replays the run exactly: the keys, switches and flip-flop buttons of any
// face (terminal UI, web page, gdb's monitor) and those a --script gave.
// The file is written again after each input, so a session that ends
// abruptly leaves its inputs so far; its first line tells the cycle the
// session has reached, for --cycles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/session/history.h"

namespace labsim {

class Recording {
 public:
  // Creates or truncates `path` (as --io-log does); "" or the error.
  // `image` names the image in the file's first line.
  std::string open(const std::string& path, const std::string& image);
  bool is_open() const { return open_; }
  // An input at `cycle`. `scripted`: armed from a script (the machine gives
  // it at its cycle, before any face's input of the same cycle).
  void add(uint64_t cycle, const HistoryInput& in, bool scripted);
  // Something at `cycle` that a script cannot give (a reset): a comment.
  void note(uint64_t cycle, const std::string& what);
  // The run went back to `cycle` and takes another course from there: the
  // faces' inputs after it are no longer part of it.
  void drop_after(uint64_t cycle);
  // The session has reached `cycle` (written into the first line).
  void reached(uint64_t cycle);
  // Writes the file a last time; "" or the error.
  std::string close();
  // The script's text as it stands.
  std::string text() const;

 private:
  struct Line {
    uint64_t cycle;
    bool scripted;
    uint64_t seq;
    std::string action;  // "press 6"; empty for what a script cannot give
    std::string note;    // a comment for that
  };
  std::string write();

  bool open_ = false;
  std::string path_, image_, error_;
  std::vector<Line> lines_;
  uint64_t seq_ = 0;
  uint64_t reached_ = 0;
};

// The words of a script action for a board input ("press 6", "switches 0x5a").
std::string script_action(const ScriptEvent& event);

}  // namespace labsim
