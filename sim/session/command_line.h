// One command's options (labsim run, bench, check, grade), declared on a
// CLI11 App: the App holds the names, the value names and the help lines,
// runs each option's callback as its value is read and formats the help.
//
// The words are first walked by the rules labsim's command line has always
// had, which CLI11 alone does not give:
//   - "--opt value" and "--opt=value"; a value given apart that starts with
//     "--" is another option, so "--script --headless" lacks its file, while
//     "--script=--x" names the file --x;
//   - anything else that starts with '-' (and is not "-" alone) is an option:
//     "-5", "--" and "-hx" are unknown options, not a number, the end of the
//     options or a bundle of short flags;
//   - a flag takes no value ("--headless=1" is refused);
//   - the first fault in the order of the words is the one told, and --help
//     answers at once, so "--help --cycles x" is help and "--cycles x --help"
//     the refusal of x;
//   - words that are no option (the image, the check file) are handed in
//     order to the command's own taker, which may refuse one.
// The walk stops at the first word it refuses; the words before it go to
// CLI11 as "--name" "value" pairs, where a callback can still refuse a value
// (which, coming earlier, is the one told).
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace labsim {

class CommandLine {
 public:
  // Takes an option's value: "" accepts it, else the sentence that refuses it.
  using Take = std::function<std::string(const std::string& value)>;
  // Takes a word that is no option: "" accepts it, else the refusal.
  using TakeWord = std::function<std::string(const std::string& word)>;

  // `intro` is the help's text before the option list; the list's second
  // column (each option's description) starts at `column`.
  CommandLine(std::string intro, size_t column);

  // An option without a value. `description` "" leaves it out of the help.
  void flag(const std::string& name, const std::string& description, std::function<void()> set);

  // An option with one value: "--name VALUE_NAME". Without a value it is
  // refused as "--name needs <needs>", and so is an empty one if
  // `empty_is_missing`; otherwise `take` judges the value.
  void option(const std::string& name, const std::string& value_name, const std::string& needs,
              const std::string& description, Take take, bool empty_is_missing = true);

  // --help and -h; `description` "" leaves it out of the option list.
  void help_flag(const std::string& description);

  // The sentence for an unknown option (given as written, before any '=').
  void on_unknown_option(std::function<std::string(const std::string& option)> sentence);
  // The taker of words that are no option (by default each is refused as
  // an unknown option would be).
  void on_word(TakeWord take);

  // Reads the words after the command's name: "" when they are accepted
  // (*help tells whether --help was asked for), else the one sentence that
  // refuses them.
  std::string parse(int argc, char** argv, bool* help);

  // The help text: the intro, then each described option.
  std::string help() const;

 private:
  CLI::Option* find(const std::string& word) const;

  std::unique_ptr<CLI::App> app_;
  std::map<const CLI::Option*, std::string> needs_;
  std::map<const CLI::Option*, bool> empty_is_missing_;
  std::function<std::string(const std::string&)> unknown_;
  TakeWord take_word_;
};

}  // namespace labsim
