// The labsim command line: run a lab image, list the known programs, run the
// interpreter benchmark. A run creates the session and starts the faces
// asked for: the terminal UI, the web page or the headless run, and the gdb
// stub beside the terminal UI or the web page, or on its own.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/display.h"
#include "sim/env/board.h"
#include "sim/env/machine.h"
#include "sim/env/number.h"
#include "sim/env/quote.h"
#include "sim/session/bench.h"
#include "sim/session/checks/check_cli.h"
#include "sim/session/command_line.h"
#include "sim/session/quit_signals.h"
#include "sim/frontends/gdb/gdb_entry.h"
#include "sim/frontends/gdb/gdb_server.h"
#include "sim/frontends/headless/headless.h"
#include "sim/frontends/tui/tui.h"
#include "sim/frontends/web/web_server.h"
#include "sim/session/script.h"
#include "sim/session/session.h"
#include "sim/session/vcd.h"

namespace labsim {
namespace {

// Turns a command line into one command's run and an exit status. main() picks the command;
// cmd_run() parses into RunOptions and checks the script, image, symbols and output paths before
// it builds the Session. One face then drives that session, chosen in this order: web page,
// terminal UI, gdb alone, headless. When the face returns, the pictures and report come from the
// same session, and failed outputs are collected and can still change the status. Refusals travel
// as sentences: an empty string means accepted, and usage_error() prints any other and gives
// status 2.
constexpr int kExitOk = 0;
constexpr int kExitFault = 1;
// Also the status when an output file could not be written after an otherwise good run, and when
// main() catches an exception.
constexpr int kExitUsage = 2;

const char kMainHelp[] =
    "labsim: a simulator of the Cortex-M lab board (ARMv6-M core, STM32F4-series\n"
    "ports and timers, keypad, switches, LEDs, digit displays, flip-flop board and\n"
    "the 128 x 64 graphic display service).\n"
    "\n"
    "Usage:\n"
    "  labsim run IMAGE.elf [options]  run a lab image (terminal UI on a terminal,\n"
    "                                  headless otherwise); see labsim run --help\n"
    "  labsim list                     the known programs and the devices wired for each\n"
    "  labsim check CHECKS IMAGE [--reference REF.elf] [--case NAME]\n"
    "                                  run a check file's cases (or one) on an image\n"
    "  labsim grade PROGRAM FOLDER [--out DIR]\n"
    "                                  grade every entry of a class folder\n"
    "  labsim bench [--images]         the interpreter benchmark (prints MIPS: N)\n"
    "  labsim --help                   this text\n"
    "\n"
    "Exit status: 0 the run ended as asked (limit, breakpoint, main returned),\n"
    "1 a fault or an unhandled exception, 2 bad usage or a bad image.\n";

// The help of labsim run and labsim bench: the text before the option list
// (each option's own lines are declared with it, below).
const char kRunIntro[] =
    "Usage: labsim run IMAGE.elf [options]\n"
    "\n"
    "Loads the lab image into SRAM and starts it at its entry point. On a terminal\n"
    "it opens the terminal UI; otherwise (or with --headless or --report) it runs\n"
    "until the program halts or a limit is reached. Without a limit a program that never\n"
    "ends runs until Ctrl-C, which stops it and still writes what was asked for.\n"
    "\n"
    "Options:\n";

const char kBenchIntro[] =
    "Usage: labsim bench [--images] [--time T] [--no-fast-forward] [--lab-dir DIR]\n"
    "                    [--image FILE.elf]... [--rounds N] [--compare qemu]\n"
    "\n"
    "Times the core, three runs each, with the access log off: a\n"
    "compute-bound Thumb loop (adds, a store and a load to SRAM, eors, subs, a\n"
    "taken branch) and the benchmark image computebench.elf (sorting, matrices,\n"
    "a state machine and a CRC-32 checked against its known value). The last\n"
    "line is the loop's best rate, \"MIPS: N\". The core runs its JIT where the\n"
    "build has one; LABSIM_NO_JIT=1 in the environment times the interpreter.\n"
    "\n"
    "A benchmark image of --image is an ELF for the board whose main runs the\n"
    "rounds given in its 32-bit bench_rounds, leaves its result in bench_crc\n"
    "and returns; it is timed as N rounds less 10 (its start-up taken out).\n"
    "--compare qemu runs the loop, computebench.elf and the --image images\n"
    "under QEMU's TCG too (qemu-system-arm -M microbit, a Cortex-M0; the\n"
    "image within its 16 KB of RAM) and prints labsim's figures (its JIT, where\n"
    "the build has one, and its interpreter) and QEMU's side by side with\n"
    "their results, which must agree. Without qemu-system-arm on PATH it says\n"
    "so and exits with status 1 before running anything.\n"
    "\n";

// Where the descriptions start in each help's option list.
constexpr size_t kRunColumn = 24;
constexpr size_t kBenchColumn = 21;


struct RunOptions {
  std::string image;
  bool headless = false;
  bool fast_forward = true;
  bool jit = true;
  std::optional<uint64_t> cycles;
  std::optional<uint64_t> time;
  std::string script;
  std::optional<Pace> pace;
  std::string io_log;
  std::string record;
  std::string screenshot;
  std::string frames;
  bool report = false;
  std::vector<std::string> symbols;
  std::string gdb_host = "127.0.0.1";
  // cmd_run() and run_web() take a port above 0 as "asked for", so --gdb refuses port 0.
  int gdb_port = -1;
  std::string web_host = "127.0.0.1";
  // Here 0 is a valid request for a free port, so the tests for --web are >= 0 and not > 0.
  int web_port = -1;
  std::string vcd;
  std::string wiring;
};

// Returns the status as well as printing, so that a caller can refuse in one statement: return
// usage_error(...).
int usage_error(const std::string& sentence) {
  std::cerr << "labsim: " << sentence << "\n";
  return kExitUsage;
}

// A whole decimal number below Scheduler::kNever (which means "no limit").
// `*too_large` tells a number that is only too large from one that is none.
std::optional<uint64_t> parse_count(const std::string& s, bool* too_large = nullptr) {
  // The limit is kNever - 1, so a count that is accepted cannot be mistaken for "no limit".
  // `*too_large` is written on success too. Both kinds of failure return nullopt, so a caller that
  // wants to tell them apart must pass the pointer.
  const WholeNumber n = parse_whole(s, 10, Scheduler::kNever - 1);
  if (too_large) *too_large = n.too_large();
  if (!n.ok()) return std::nullopt;
  return n.value;
}

// The output files are checked before the run, so that a long run is not
// lost to a mistyped path at its end. Returns "" or the refusing sentence.
std::string check_output_file(const std::string& path) {
  // The error_code overloads report through `ec` instead of throwing, and a path that does not
  // exist is simply not a folder. Nothing is created or opened here.
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return "cannot write " + path + ": it is a folder";
  std::filesystem::path parent = p.parent_path();
  // A bare name such as "out.png" has no parent path; it goes into the current directory.
  if (parent.empty()) parent = ".";
  if (!std::filesystem::is_directory(parent, ec)) {
    return "cannot write " + path + ": the folder " + parent.string() + " does not exist";
  }
  if (access(parent.c_str(), W_OK) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  return "";
}

// Unlike check_output_file() this changes the disk: a missing folder is created, with its parents,
// before the run. One that exists already is no error to create_directories().
std::string check_frames_folder(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
    return "cannot write frames into " + dir + ": it is a file, not a folder";
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create the folder " + dir + ": " + ec.message();
  if (access(dir.c_str(), W_OK) != 0) return "cannot write frames into " + dir + ": " + std::strerror(errno);
  return "";
}

// "--OPTION [HOST:]PORT": the host before the last colon (127.0.0.1 when
// there is none), a port from `lowest` to 65535. Returns "" or the refusal.
std::string take_host_port(const std::string& option, const std::string& value, int lowest, std::string* host,
                           int* port) {
  std::string digits = value;
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives "[::1]" and "8080".
  // Without a colon `*host` keeps the default that the caller put there, and ":3333" is refused
  // for its empty host.
  if (size_t colon = value.rfind(':'); colon != std::string::npos) {
    *host = value.substr(0, colon);
    digits = value.substr(colon + 1);
    if (host->empty()) return option + " needs a host before the colon, as in 127.0.0.1:3333";
  }
  auto p = parse_count(digits);
  // A value that is no number and one too large for a count both come back empty, so they share
  // this refusal with ports out of range.
  if (!p || *p < static_cast<uint64_t>(lowest) || *p > 65535) {
    return option + " needs a port from " + std::to_string(lowest) + " to 65535, not " + quote_text(digits);
  }
  *port = static_cast<int>(*p);
  return "";
}

// Each option of labsim run: its name, what its value is called in the
// help, what it needs when it has none, its help lines and how it takes its
// value. Adding an option is one call here and a member of RunOptions.
void declare_run(CommandLine* cl, RunOptions* o) {
  cl->flag("--headless", "no UI even on a terminal", [o] { o->headless = true; });
  cl->option("--cycles", "N", "a number of cycles", "stop after N processor cycles (168 MHz clock)",
             [o](const std::string& value) -> std::string {
               bool too_large = false;
               o->cycles = parse_count(value, &too_large);
               if (too_large) return "--cycles " + as_word(value) + " is more cycles than a run can count";
               if (!o->cycles) return "--cycles needs a whole number of cycles, not " + quote_text(value);
               return "";
             },
             false);
  cl->option("--time", "T", "a time such as 10ms",
             "stop after T of simulated time: a number with the unit\n"
             "s, ms, us or ns (10ms, 2s, 500us, 1.5ms)",
             [o](const std::string& value) -> std::string {
               bool too_large = false;
               o->time = parse_time(value, false, &too_large);
               if (too_large) return "--time " + as_word(value) + " is longer than a run can count";
               if (!o->time) {
                 return "--time needs a number with a unit s, ms, us or ns (such as 10ms), not " + quote_text(value);
               }
               return "";
             },
             false);
  cl->option("--script", "FILE", "a file name",
             "timed inputs, one a line:\n"
             "  at T press K       key K (hex digit 0-F) goes down\n"
             "  at T release K     key K comes up\n"
             "  at T switches 0xNN the switch bank shows 0xNN\n"
             "  at T flag N        flip-flop button N (0-2) is pressed\n"
             "T as for --time, or a plain cycle count; '#' starts a\n"
             "comment; a bad line is refused before the run",
             [o](const std::string& value) {
               o->script = value;
               return std::string();
             });
  cl->option("--speed", "X", "a factor (1 real time, 0 as fast as possible)",
             "wall-clock pacing: 1 real time, 0 as fast as possible\n"
             "(the default headless; the terminal UI starts at a\n"
             "pace that makes each program watchable); other\n"
             "factors from 0.000001 to 1000000",
             [o](const std::string& value) -> std::string {
               std::string refusal;
               o->pace = Pace::parse(value, "--speed", &refusal);
               return refusal;
             },
             false);
  cl->option("--io-log", "FILE", "a file name",
             "write every peripheral and system-control access and\n"
             "every vector-table write, one a line:\n"
             "  CYCLE PC R|W WIDTH ADDRESS VALUE NAME\n"
             "  1234 0x20000010 W 8 0x40021014 0x70 port E output byte\n"
             "(NAME is \"-\" where the register map has none)",
             [o](const std::string& value) {
               o->io_log = value;
               return std::string();
             });
  cl->option("--screenshot", "FILE.png", "a file name ending in .png", "the board at the end of the run, as a picture (the\n"
             "display, and the devices where the program has any)",
             [o](const std::string& value) {
               o->screenshot = value;
               return std::string();
             });
  cl->option("--frames", "DIR", "a folder name", "every finished display frame as DIR/frame-NNN.png",
             [o](const std::string& value) {
               o->frames = value;
               return std::string();
             });
  cl->option("--report", "json", "a format (json)",
             "print a JSON report on stdout at the end (a headless\n"
             "run, since the report owns stdout): reason,\n"
             "message, cycles, instructions, registers, ports,\n"
             "display, devices, symbols, warnings",
             [o](const std::string& value) -> std::string {
               if (value != "json") return "--report knows only the format json, not " + quote_text(value);
               o->report = true;
               return "";
             },
             false);
  cl->option("--record", "FILE", "a file name",
             "write the session's inputs (any face: keys, switches,\n"
             "flags) as a script with their cycles; --script FILE\n"
             "replays the run (its first line tells the --cycles)",
             [o](const std::string& value) {
               o->record = value;
               return std::string();
             });
  cl->option("--symbol", "NAME", "a symbol name",
             "add NAME's value to the report's \"symbols\" (1, 2 or 4\n"
             "bytes as a number, larger as hex bytes in memory\n"
             "order); repeatable",
             [o](const std::string& value) {
               // The report's "symbols" holds each name once.
               if (std::find(o->symbols.begin(), o->symbols.end(), value) == o->symbols.end()) {
                 o->symbols.push_back(value);
               }
               return std::string();
             });
  cl->option("--gdb", "[HOST:]PORT", "a port, or HOST:PORT",
             "wait for a debugger (gdb-multiarch: target remote\n"
             "HOST:PORT) on 127.0.0.1 unless a host is given (port\n"
             "0 picks a free one); prints \"labsim: waiting for\n"
             "gdb on HOST:PORT ...\" on stderr",
             [o](const std::string& value) { return take_host_port("--gdb", value, 0, &o->gdb_host, &o->gdb_port); },
             false);
  cl->option("--web", "[HOST:]PORT", "a port, or HOST:PORT (port 0 picks a free one)",
             "serve the board as a web page on 127.0.0.1 unless a\n"
             "host is given (port 0 picks a free one); prints\n"
             "\"open http://127.0.0.1:PORT/?token=...\" and runs\n"
             "until Ctrl-C; works together with --gdb",
             [o](const std::string& value) {
               std::string refusal = take_host_port("--web", value, 0, &o->web_host, &o->web_port);
               // An IPv6 address may come in brackets: [::1]:8080.
               std::string& h = o->web_host;
               if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
               return refusal;
             },
             false);
  cl->option("--vcd", "FILE", "a file name",
             "write the pins of ports D and E and the interrupt\n"
             "lines as a VCD file (GTKWave, PulseView)",
             [o](const std::string& value) {
               o->vcd = value;
               return std::string();
             });
  cl->option("--wiring", "NAME", "a program name (labsim list)",
             "wire the board as for program NAME (labsim list)\n"
             "instead of choosing by the image's file name",
             [o](const std::string& value) {
               o->wiring = value;
               return std::string();
             });
  cl->flag("--no-fast-forward",
           "interpret every pass of a wait loop (by default a\n"
           "loop whose pass changes nothing, or only a counter,\n"
           "is advanced to its end or the next event in one\n"
           "step; the run is the same, cycle for cycle, only\n"
           "faster)",
           [o] { o->fast_forward = false; });
  cl->flag("--no-jit",
           "the interpreter only (with its block cache): the\n"
           "same cycles, reports and logs, only slower; where\n"
           "this build has no JIT it changes nothing",
           [o] { o->jit = false; });
  cl->help_flag("this text");
  cl->on_unknown_option([](const std::string& option) {
    return "unknown option " + as_word(option) + " (labsim run --help lists the options)";
  });
  cl->on_word([o](const std::string& word) -> std::string {
    if (!o->image.empty()) {
      return "one image at a time: " + quote_text(word, kPathQuoteLength) + " follows the image " +
             as_word(o->image, kPathQuoteLength);
    }
    o->image = word;
    return "";
  });
}

std::string run_help() {
  // The help comes from the same declarations as the parser, so the two cannot drift apart. The
  // options object is a throwaway for the callbacks to point at.
  RunOptions o;
  CommandLine cl(kRunIntro, kRunColumn);
  declare_run(&cl, &o);
  return cl.help();
}

// Returns "" or the sentence that refuses the command line.
std::string parse_run(int argc, char** argv, RunOptions* o, bool* help) {
  CommandLine cl(kRunIntro, kRunColumn);
  declare_run(&cl, o);
  // Returns before the image test when help was asked for, so that "labsim run --help" works
  // without an image. The refusal is empty then, and the caller looks at `*help`.
  if (std::string refusal = cl.parse(argc, argv, help); !refusal.empty() || *help) return refusal;
  if (o->image.empty()) return "labsim run needs an image, as in labsim run build/lab/bytecopy.elf";
  return "";
}

int exit_status(Halt h) {
  // Two halts count as failures. A reached limit, a breakpoint, a return from main and no halt at
  // all give 0.
  return h == Halt::kFault || h == Halt::kUnhandledException ? kExitFault : kExitOk;
}

// The folder of the lab images: ../lab next to this executable.
std::string default_lab_dir() {
  std::error_code ec;
  // The link names the running binary wherever it was started from: /x/build/bin/labsim gives
  // /x/build/lab. Where it cannot be read, "lab" is taken relative to the working directory.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lab";
  return (exe.parent_path().parent_path() / "lab").string();
}

int cmd_bench(int argc, char** argv) {
  BenchOptions o;
  o.lab_dir = default_lab_dir();
  o.sim_cycles = Scheduler::kCpuHz / 2;
  o.log_dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  CommandLine cl(kBenchIntro, kBenchColumn);
  cl.flag("--images",
          "also run each lab program headless for a fixed\n"
          "simulated time, with and without the access log (to a\n"
          "file on /dev/shm), and print wall/sim, MIPS and device\n"
          "accesses per simulated second; then the simulated MHz\n"
          "of each program unpaced, headless and in the runner\n"
          "that the terminal UI and the web page use, watched as\n"
          "a page watches it, and whether paced runs keep pace",
          [&] { o.images = true; });
  cl.option("--time", "T", "a time", "simulated time per program (default 500ms)",
            [&](const std::string& value) -> std::string {
              std::optional<uint64_t> t = parse_time(value, false);
              if (!t || *t == 0) return "--time needs a time such as 500ms or 2s, not " + quote_text(value);
              o.sim_cycles = *t;
              return "";
            },
            false);
  cl.flag("--no-fast-forward", "interpret every pass of the programs' wait loops", [&] { o.fast_forward = false; });
  cl.option("--lab-dir", "DIR", "a folder", "where the images are (default: ../lab next to labsim)",
            [&](const std::string& value) {
              o.lab_dir = value;
              return std::string();
            },
            false);
  cl.option("--image", "FILE.elf", "an image", "one more benchmark image (may be given again)",
            [&](const std::string& value) {
              o.extra_images.push_back(value);
              return std::string();
            });
  cl.option("--rounds", "N", "a number of rounds", "rounds of each --image image (default 3200)",
            [&](const std::string& value) -> std::string {
              std::optional<uint64_t> n = parse_count(value);
              if (!n || *n <= kBaseRounds || *n > 0xFFFFFFFFu) {
                return "--rounds needs a whole number above " + std::to_string(kBaseRounds) + ", not " +
                       quote_text(value);
              }
              o.rounds = static_cast<uint32_t>(*n);
              return "";
            });
  cl.option("--compare", "qemu", "an engine", "the same benchmarks under qemu-system-arm, side by side",
            [&](const std::string& value) -> std::string {
              if (value != "qemu") return "--compare takes qemu, not " + quote_text(value);
              o.compare_qemu = true;
              return "";
            });
  cl.help_flag("");
  cl.on_unknown_option([](const std::string& option) {
    return "labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not " +
           as_word(option) + " (labsim bench --help)";
  });
  cl.on_word([](const std::string& word) {
    return "labsim bench takes --images, --time, --no-fast-forward, --lab-dir, --image, --rounds or --compare, not " +
           as_word(word) + " (labsim bench --help)";
  });
  bool help = false;
  if (std::string refusal = cl.parse(argc - 1, argv + 1, &help); !refusal.empty()) return usage_error(refusal);
  if (help) {
    std::cout << cl.help();
    return kExitOk;
  }
  std::cout << std::flush;
  return run_bench(o);
}

// The web page, and the debugger with it when asked: both faces on the one
// session, until Ctrl-C (or SIGTERM, SIGHUP).
int run_web(Session& session, const RunOptions& o, bool default_speed) {
  // The signals go to this thread's wait, not to the threads started below.
  QuitSignals quit;
  {
    web::WebOptions wo;
    wo.host = o.web_host;
    wo.port = o.web_port;
    wo.watched = o.symbols;
    web::WebServer page(session, wo);
    std::string error;
    if (!page.start(&error)) return usage_error(error);
    std::unique_ptr<GdbServer> gdb;
    if (o.gdb_port >= 0) {
      gdb = std::make_unique<GdbServer>(session, o.gdb_host, o.gdb_port);
      if (!gdb->start(&error)) {
        page.stop();
        return usage_error(error);
      }
      std::fprintf(stderr, "labsim: waiting for gdb on %s:%d (target remote %s:%d)\n", o.gdb_host.c_str(), gdb->port(),
                   o.gdb_host.c_str(), gdb->port());
    }
    std::printf("open %s\n", page.url().c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    web::open_in_browser(page.url());
    // With a debugger the program waits for it at the entry point, as it does
    // headless; the page's run button starts it without one.
    bool paused = gdb || (default_speed && default_pace(session.wiring().name).start_paused);
    session.start(paused);
    quit.wait();
    if (gdb) gdb->stop();
    page.stop();
    session.pause();
    return exit_status(session.status().halt);
  }
}

int cmd_run(int argc, char** argv) {
  RunOptions o;
  bool help = false;
  if (std::string err = parse_run(argc, argv, &o, &help); !err.empty()) return usage_error(err);
  if (help) {
    std::cout << run_help();
    return kExitOk;
  }

  std::vector<ScriptEvent> events;
  std::string error;
  if (!o.script.empty()) {
    auto parsed = load_script(o.script, &error);
    if (!parsed) return usage_error(error);
    events = std::move(*parsed);
  }
  std::unique_ptr<Machine> machine = Machine::load(o.image, o.wiring, &error);
  if (!machine) return usage_error(error);
  for (const std::string& name : o.symbols) {
    if (!machine->image().find(name)) {
      return usage_error("the image " + as_word(o.image, kPathQuoteLength) + " has no symbol named " + as_word(name));
    }
  }
  if (std::string err = check_script(events, machine->wiring(), o.script); !err.empty()) return usage_error(err);
  if (!o.screenshot.empty()) {
    if (std::string err = check_output_file(o.screenshot); !err.empty()) return usage_error(err);
  }
  if (!o.frames.empty()) {
    if (std::string err = check_frames_folder(o.frames); !err.empty()) return usage_error(err);
  }
  if (!o.vcd.empty()) {
    if (o.web_port >= 0) return usage_error("--vcd is for runs without --web: the page downloads the same trace");
    if (std::string err = check_output_file(o.vcd); !err.empty()) return usage_error(err);
  }
  if (o.web_port >= 0 && o.report) return usage_error("--report and --web do not go together: the page shows the run");
  if (!o.record.empty()) {
    if (std::string err = check_output_file(o.record); !err.empty()) return usage_error(err);
  }

  machine->set_fast_forward(o.fast_forward);
  if (!o.jit) machine->set_jit(false);
  if (o.cycles) machine->set_cycle_limit(*o.cycles);
  if (o.time) machine->set_time_limit(*o.time);

  FrontendOptions fe;
  std::string stem = o.image.substr(o.image.find_last_of('/') + 1);
  fe.program = stem;
  fe.gdb_host = o.gdb_host;
  fe.gdb_port = o.gdb_port;
  // A JSON report owns stdout, so asking for one means a headless run.
  bool tui = !o.headless && !o.report && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  fe.terminal_ui = tui;
  // The terminal UI starts at the program's watchable pace; a debugger on
  // its own and the headless run go as fast as they can.
  fe.pace = o.pace;
  if (!fe.pace && !tui && o.web_port < 0) fe.pace = Pace::unpaced();

  PinTrace trace(1);  // --vcd: before the session, which lets it go when it ends
  Session session(std::move(machine), fe.pace);
  if (!o.io_log.empty()) {
    if (std::string err = session.open_run_log(o.io_log); !err.empty()) return usage_error(err);
  }
  session.arm_script(events);
  if (!o.record.empty()) {
    if (std::string err = session.start_recording(o.record); !err.empty()) return usage_error(err);
  }
  if (!o.vcd.empty()) {
    if (std::string err = trace.open_file(o.vcd); !err.empty()) return usage_error(err);
    session.set_pin_trace(&trace);
  }

  int status;
  if (o.web_port >= 0) {
    status = run_web(session, o, !o.pace.has_value());
  } else if (tui) {
    // The debugger is served beside the terminal UI, which shows it.
    std::unique_ptr<GdbServer> gdb;
    if (o.gdb_port >= 0) {
      gdb = std::make_unique<GdbServer>(session, o.gdb_host, o.gdb_port);
      std::string error;
      if (!gdb->start(&error)) return usage_error(error);
      // The port as bound (port 0 lets the system choose), for a script
      // that starts gdb beside the UI; the UI's screen then covers it.
      std::fprintf(stderr, "labsim: waiting for gdb on %s:%d (target remote %s:%d)\n", o.gdb_host.c_str(), gdb->port(),
                   o.gdb_host.c_str(), gdb->port());
      std::fflush(stderr);
    }
    status = run_terminal_ui(session, fe);
    if (gdb) gdb->stop();
    session.pause();
  } else if (o.gdb_port >= 0) {
    status = run_gdb_server(session, fe);
  } else {
    // A headless run keeps a history only for the report's "writers" (who
    // last changed each symbol asked): nothing else rewinds it, and the
    // history's moments cost a copy of the machine every 25 ms of board time.
    if (!o.report || o.symbols.empty()) session.set_history(false);
    // The VCD file takes its lines so far every half second of the run.
    Halt h = run_headless(session, *fe.pace, [&] {
      if (!o.vcd.empty()) trace.flush_file();
    });
    status = exit_status(h);
  }

  Machine& m = session.machine();
  std::vector<std::string> output_errors;
  if (std::string err = session.close_run_log(); !err.empty()) output_errors.push_back(err);
  if (!o.record.empty()) {
    if (std::string err = session.stop_recording(); !err.empty()) output_errors.push_back(err);
  }
  if (!o.vcd.empty()) {
    session.set_pin_trace(nullptr);
    if (std::string err = trace.close_file(); !err.empty()) output_errors.push_back(err);
  }
  if (!o.screenshot.empty()) {
    if (std::string err = session.write_screenshot(o.screenshot); !err.empty()) output_errors.push_back(err);
  }
  if (!o.frames.empty()) {
    if (std::string err = session.write_frames(o.frames); !err.empty()) output_errors.push_back(err);
  }
  if (o.report) {
    // The report owns stdout; one that does not reach it is a failed run.
    const std::string report = session.report_json(o.symbols);
    std::cout.flush();
    errno = 0;
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
      output_errors.push_back(std::string("cannot write the report to standard output: ") +
                              (errno != 0 ? std::strerror(errno) : "the system refused the data"));
      std::clearerr(stdout);  // told here, not again at the exit
    }
  } else if (!tui && m.halt() != Halt::kNone) {
    // A debugger session that ended by detaching leaves no halt to tell of.
    std::cerr << "labsim: " << halt_name(m.halt()) << ": " << m.halt_message() << " after " << m.cycles()
              << " cycles\n";
  }
  for (const std::string& err : output_errors) std::cerr << "labsim: " << err << "\n";
  if (!output_errors.empty() && status == kExitOk) status = kExitUsage;
  return status;
}

int cmd_list() {
  std::cout << "Programs and the devices wired for each (labsim run IMAGE --wiring NAME):\n";
  for (const Wiring& w : wirings()) {
    std::string devices;
    // Joins the devices that are present with commas: with `leds` and `display` set the text
    // becomes "LEDs on port D 0-7, graphic display".
    auto add = [&](bool on, const char* what) {
      if (!on) return;
      if (!devices.empty()) devices += ", ";
      devices += what;
    };
    add(w.keypad, "keypad on port D 8-15");
    add(w.switches, "switches on port D 8-15");
    add(w.leds, "LEDs on port D 0-7");
    add(w.segment, "seven-segment digit on port D 0-7");
    add(w.two_digit, "two-digit display on port D 0-7");
    add(w.flipflop, "flip-flop board on port E 0-7");
    add(w.display, "graphic display");
    if (devices.empty()) devices = "no devices";
    std::string name = w.name;
    // Pads short names to 11 characters so that the second column lines up. The max keeps longer
    // names whole, since resize() to 11 would cut them.
    name.resize(std::max<size_t>(name.size(), 11), ' ');
    // A wiring's own description replaces the device list when it has one.
    std::cout << "  " << name << " " << (w.description.empty() ? devices : w.description) << "\n";
  }
  return kExitOk;
}

}  // namespace
}  // namespace labsim

// The fuzz target of the option parser compiles this file without main().
#ifndef LABSIM_NO_MAIN
namespace labsim {
namespace {

// A command's status once its standard output is flushed: an output that
// did not reach its file or pipe (a full disk, /dev/full) is one sentence
// and a failure, never a silent success.
int with_stdout_flushed(int status) {
  std::cout.flush();
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  const int flush_errno = errno;
  if (!flush_failed && !std::ferror(stdout) && std::cout.good()) return status;
  std::cerr << "labsim: writing to standard output failed: "
            << (flush_failed && flush_errno != 0 ? std::strerror(flush_errno) : "the system refused the data") << "\n";
  return status == kExitOk ? kExitUsage : status;
}

// The command named by the first argument.
int run_command(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kMainHelp;
    return kExitUsage;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << kMainHelp;
    return kExitOk;
  }
  // Every refusal is one sentence and exit status 2; an exception that a
  // library throws (a failed allocation) must not end in an abort.
  try {
    if (cmd == "run") return cmd_run(argc - 2, argv + 2);
    if (cmd == "list") {
      if (argc == 3 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
        std::cout << "Usage: labsim list\n\nThe known programs and the devices wired for each.\n";
        return kExitOk;
      }
      if (argc > 2) return usage_error("labsim list takes no arguments");
      return cmd_list();
    }
    if (cmd == "bench") return cmd_bench(argc - 1, argv + 1);
    if (cmd == "check") return checks::check_main(argc - 2, argv + 2);
    if (cmd == "grade") return checks::grade_main(argc - 2, argv + 2);
  } catch (const std::exception& e) {
    return usage_error(std::string("cannot go on: ") + e.what());
  }
  return usage_error("unknown command " + as_word(cmd) + " (labsim --help lists the commands)");
}

}  // namespace
}  // namespace labsim

int main(int argc, char** argv) { return labsim::with_stdout_flushed(labsim::run_command(argc, argv)); }
#endif
