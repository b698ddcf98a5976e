#include "sim/session/command_line.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "sim/env/quote.h"

namespace labsim {
namespace {

// A callback's refusal, carried out of CLI11's parse to CommandLine::parse.
struct Refusal {
  std::string sentence;
};

// The help as labsim has always printed it: the intro, then one option a
// line ("  --name VALUE" and its description from the column on; further
// lines of a description start at the column too), then the footer.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(size_t column) : column_(column) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out = app->get_description();
    for (const CLI::Option* o : app->get_options()) {
      const std::string& description = o->get_description();
      if (description.empty() || o->get_lnames().empty()) continue;
      std::string left = "  --" + o->get_lnames().front();
      if (!o->get_type_name().empty()) left += " " + o->get_type_name();
      left.resize(std::max(left.size() + 1, column_), ' ');
      out += left;
      size_t start = 0;
      for (;;) {
        const size_t end = description.find('\n', start);
        out += description.substr(start, end - start);
        out += "\n";
        if (end == std::string::npos) break;
        start = end + 1;
        out += std::string(column_, ' ');
      }
    }
    return out + app->get_footer();
  }

 private:
  size_t column_;
};

}  // namespace

CommandLine::CommandLine(std::string intro, size_t column) : app_(std::make_unique<CLI::App>(std::move(intro))) {
  app_->set_help_flag();
  app_->formatter(std::make_shared<HelpFormatter>(column));
  unknown_ = [](const std::string& option) { return "unknown option " + as_word(option); };
  take_word_ = [this](const std::string& word) { return unknown_(word); };
}

void CommandLine::flag(const std::string& name, const std::string& description, std::function<void()> set) {
  app_->add_flag_callback(name, std::move(set), description)->trigger_on_parse();
}

void CommandLine::option(const std::string& name, const std::string& value_name, const std::string& needs,
                         const std::string& description, Take take, bool empty_is_missing) {
  CLI::Option* o = app_->add_option_function<std::string>(
      name,
      [take = std::move(take)](const std::string& value) {
        if (std::string refusal = take(value); !refusal.empty()) throw Refusal{std::move(refusal)};
      },
      description);
  // Each value is judged as it is read, so that the first fault in the
  // order of the words is the one told; a repeated option takes each value
  // in turn (the last one given stands, unless its taker keeps them all).
  o->type_name(value_name)->trigger_on_parse();
  needs_[o] = needs;
  empty_is_missing_[o] = empty_is_missing;
}

void CommandLine::help_flag(const std::string& description) { app_->set_help_flag("-h,--help", description); }

void CommandLine::on_unknown_option(std::function<std::string(const std::string& option)> sentence) {
  unknown_ = std::move(sentence);
}

void CommandLine::on_word(TakeWord take) { take_word_ = std::move(take); }

CLI::Option* CommandLine::find(const std::string& word) const {
  for (CLI::Option* o : app_->get_options([](const CLI::Option*) { return true; })) {
    if (word.size() > 2 && word.starts_with("--")) {
      const std::vector<std::string>& names = o->get_lnames();
      if (std::find(names.begin(), names.end(), word.substr(2)) != names.end()) return o;
    } else if (word.size() == 2) {
      const std::vector<std::string>& names = o->get_snames();
      if (std::find(names.begin(), names.end(), word.substr(1)) != names.end()) return o;
    }
  }
  return nullptr;
}

std::string CommandLine::parse(int argc, char** argv, bool* help) {
  *help = false;
  std::vector<std::string> checked;  // "--name" ["value"], for CLI11
  std::string refusal;
  bool asked_help = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inline_value = false;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        inline_value = true;
      }
    }
    if (arg.size() <= 1 || arg[0] != '-') {
      refusal = take_word_(arg);
      if (!refusal.empty()) break;
      continue;
    }
    CLI::Option* o = find(arg);
    if (o == nullptr) {
      refusal = unknown_(arg);
      break;
    }
    if (o == app_->get_help_ptr()) {
      asked_help = true;
      break;
    }
    const std::string name = "--" + o->get_lnames().front();
    if (o->get_expected_max() == 0) {
      if (inline_value) {
        refusal = arg + " takes no value";
        break;
      }
      checked.push_back(name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--")) {
        refusal = arg + " needs " + needs_[o];
        break;
      }
      value = argv[++i];
    }
    if (value.empty() && empty_is_missing_[o]) {
      refusal = arg + " needs " + needs_[o];
      break;
    }
    // Given apart, the value is taken as it is whatever it looks like.
    checked.push_back(name);
    checked.push_back(value);
  }

  std::reverse(checked.begin(), checked.end());  // CLI11 reads from the back
  try {
    app_->parse(checked);
  } catch (const Refusal& r) {
    return r.sentence;
  } catch (const CLI::ParseError& e) {
    // The walk hands CLI11 only words it can read; a validator added to an
    // option later still ends in one sentence.
    return std::string("the command line is refused: ") + e.what();
  }
  if (!refusal.empty()) return refusal;
  *help = asked_help;
  return "";
}

std::string CommandLine::help() const { return app_->help(); }

}  // namespace labsim
