// The debug information layer on the course's images: functions against
// the symbol table, globals against the bytes in memory, and the frame at
// a stop (CFA, arguments, locals) against what gdb-multiarch reads from
// the same image stopped at the same instruction, at -O0, -Og, -O2, -Os
// and -O2 with inlining.
#include "sim/session/debug_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/env/json.h"
#include "sim/session/session.h"
#include "tests/env/lab_machine.h"
#include "tests/gdb/gdb_harness.h"

namespace labsim {
namespace {

using test::load_lab_image;

const std::vector<std::string> kVariants = {"", "variants/O0/", "variants/Og/", "variants/O2/", "variants/Os/",
                                            "variants/O2-inline/"};

uint32_t word_at(Session& s, uint32_t addr) {
  const std::string b = s.read_memory(addr, 4);
  EXPECT_EQ(b.size(), 4u);
  uint32_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint32_t(uint8_t(b[i])) << (8 * i);
  return v;
}

const DebugValue* member(const DebugValue& v, const std::string& name) {
  for (const DebugValue& m : v.members)
    if (m.name == name) return &m;
  return nullptr;
}

// Every function the symbol table and the debug information both know
// covers the same bytes in both, at every optimisation level.
TEST(DebugInfo, FunctionsCoverTheirSymbolsBytes) {
  for (const std::string& variant : kVariants) {
    for (const char* program : {"bounceball", "linedemo", "pressonce", "latchcount"}) {
      SCOPED_TRACE(variant + program);
      auto machine = load_lab_image(variant + program);
      ASSERT_TRUE(machine);
      DebugInfo info(machine->image());
      ASSERT_FALSE(info.empty()) << info.error();
      size_t matched = 0;
      for (const Symbol& sym : machine->image().symbols()) {
        if (!sym.function || sym.size == 0) continue;
        const DebugInfo::Function* f = info.function_at(sym.address);
        if (!f || f->name != sym.name) continue;  // runtime code in assembly, or a C++ name
        ++matched;
        EXPECT_EQ(f->low, sym.address) << sym.name;
        EXPECT_EQ(f->high, sym.address + sym.size) << sym.name;
        EXPECT_EQ(info.function_at(sym.address + sym.size - 2), f) << sym.name;
      }
      EXPECT_GE(matched, 3u);
      const Symbol* main_symbol = machine->image().find("main");
      ASSERT_TRUE(main_symbol);
      const DebugInfo::Function* m = info.function_at(main_symbol->address);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->name, "main");
    }
  }
}

// bounceball's ball, a struct of a pointer, ints and function pointers,
// and its shape, a struct with an array of structs: each field as the
// bytes in memory hold it, pointers with their target's symbol.
TEST(DebugInfo, GlobalStructsByFieldPointersWithTheirSymbol) {
  for (const std::string& variant : kVariants) {
    SCOPED_TRACE(variant);
    Session s(load_lab_image(variant + "bounceball"));
    s.run_for(3'000'000);
    const std::optional<DebugValue> ball = s.variable("ballobject");
    ASSERT_TRUE(ball);
    EXPECT_EQ(ball->type, "OBJECT");
    EXPECT_EQ(ball->size, 36u);
    const uint32_t at = s.machine().image().find("ballobject")->address;
    ASSERT_EQ(ball->address, at);
    const std::vector<std::pair<std::string, uint32_t>> fields = {
        {"geo", 0}, {"dirx", 4}, {"diry", 8}, {"posx", 12}, {"posy", 16}, {"draw", 20}, {"move", 28}};
    for (const auto& [name, offset] : fields) {
      const DebugValue* f = member(*ball, name);
      ASSERT_TRUE(f) << name;
      const uint32_t raw = word_at(s, at + offset);
      std::string expected;
      if (name == "dirx" || name == "diry") expected = std::to_string(int32_t(raw));
      else if (name == "posx" || name == "posy") expected = std::to_string(raw);
      else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", raw);
        std::string sym = s.symbolize(name == "geo" ? raw : raw & ~1u);
        expected = std::string(buf) + " <" + sym + ">";
      }
      EXPECT_EQ(f->value, expected) << name;
      EXPECT_EQ(f->address, at + offset) << name;
    }
    EXPECT_EQ(member(*ball, "geo")->type, "PGEOMETRY");
    EXPECT_EQ(member(*ball, "draw")->type, "void (*)(tObj *)");
    EXPECT_EQ(member(*ball, "set_speed")->type, "void (*)(tObj *, int, int)");
    EXPECT_EQ(member(*ball, "move")->value.find("move_ballobject") != std::string::npos, true) << member(*ball, "move")->value;
    EXPECT_EQ(ball->value.rfind("{geo = 0x", 0), 0u) << ball->value;

    // The shape: BALL_GEOMETRY's 12 points in a POINT [20].
    const std::string geo_name = s.symbolize(word_at(s, at));
    const std::optional<DebugValue> geo = s.variable(geo_name);
    ASSERT_TRUE(geo) << geo_name;
    EXPECT_EQ(member(*geo, "numpoints")->value, "12");
    const DebugValue* px = member(*geo, "px");
    ASSERT_TRUE(px);
    EXPECT_EQ(px->type, "POINT [20]");
    ASSERT_EQ(px->members.size(), 20u);
    EXPECT_EQ(px->members[0].name, "[0]");
    EXPECT_EQ(px->members[0].value, "{x = 0 '\\000', y = 1 '\\001'}");
    EXPECT_EQ(px->members[11].value, "{x = 3 '\\003', y = 2 '\\002'}");
    // The unused points are zero; gdb writes a run of ten or more once with its count, not eight.
    const std::string zero = "{x = 0 '\\000', y = 0 '\\000'}";
    std::string tail;
    for (int k = 0; k < 8; ++k) tail += ", " + zero;
    tail += "}";
    ASSERT_GT(px->value.size(), tail.size());
    EXPECT_EQ(px->value.substr(px->value.size() - tail.size()), tail) << px->value;
    EXPECT_EQ(px->value.find("repeats"), std::string::npos) << px->value;
  }
}

// The report keeps "symbols" as the contract writes them (a struct as its
// bytes) and adds "values": each symbol by its type, a struct by field.
TEST(DebugInfo, ReportValuesGiveAStructByField) {
  Session s(load_lab_image("bounceball"));
  s.run_for(3'000'000);
  const JsonDoc j = JsonDoc::parse(s.report_json({"ballobject", "ball_geometry", "nothing_of_that_name"}));
  const std::string bytes = j["symbols"]["ballobject"];
  EXPECT_EQ(bytes.size(), 72u);
  const JsonDoc& ball = j["values"]["ballobject"];
  EXPECT_EQ(ball["type"], "OBJECT");
  const uint32_t at = s.machine().image().find("ballobject")->address;
  EXPECT_EQ(ball["fields"]["posx"]["value"], std::to_string(word_at(s, at + 12)));
  EXPECT_EQ(ball["fields"]["posx"]["type"], "unsigned int");
  EXPECT_EQ(std::string(ball["fields"]["geo"]["value"]).find("<ball_geometry>") != std::string::npos, true);
  const JsonDoc& px = j["values"]["ball_geometry"]["fields"]["px"];
  ASSERT_EQ(px["elements"].size(), 20u);
  EXPECT_EQ(px["elements"][1]["fields"]["y"]["value"], "2 '\\002'");
  EXPECT_TRUE(j["values"]["nothing_of_that_name"].is_null());
}

// The test image of every kind of type: each global written as its type
// says, at three optimisation levels.
TEST(DebugInfo, EveryKindOfTypeAsGdbWritesIt) {
  struct Case {
    const char* name;
    const char* type;
    const char* value;  // a regular expression over the whole value
  } cases[] = {
      {"colour", "COLOUR", "kGreen"},
      {"other_colour", "COLOUR", "kBlue"},
      {"flags", "Flags", R"(\{ready = 1, mode = 5, level = -3, tail = 127 '\\177'\})"},
      {"word", "Word", R"(\{whole = 287454020, bytes = "D3\\"\\021"\})"},
      {"first", "Node", R"(\{value = 1, next = 0x[0-9a-f]+ <second>\})"},
      {"second", "Node", R"(\{value = 2, next = 0x0\})"},
      {"greeting", "const char *", R"(0x[0-9a-f]+( <[^>]+>)? "hello")"},
      {"name", "char [8]", R"("ball")"},
      {"grid", "int [2][3]", R"(\{\{1, 2, 3\}, \{4, 5, 6\}\})"},
      {"half", "CvHalf", "48879"},
      {"done", "bool", "true"},
      {"big", "long long int", "-5"},
      {"ratio", "float", "1.5"},
      {"small", "signed char", R"(-1 '\\377')"},
      {"nowhere", "int *", "0x0"},
  };
  for (const char* variant : {"", "variants/O0/", "variants/O2/"}) {
    SCOPED_TRACE(variant);
    Session s(load_lab_image(std::string(variant) + "debugtypes"));
    for (const Case& c : cases) {
      const std::optional<DebugValue> v = s.variable(c.name);
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(v->type, c.type) << c.name;
      EXPECT_TRUE(std::regex_match(v->value, std::regex(c.value))) << c.name << " = " << v->value;
    }
    // The const volatile typedef keeps its qualifiers under its name; the
    // second dimension's elements are arrays themselves.
    const DebugValue grid = *s.variable("grid");
    ASSERT_EQ(grid.members.size(), 2u);
    EXPECT_EQ(grid.members[1].type, "int [3]");
    EXPECT_EQ(grid.members[1].members[2].value, "6");
    const DebugValue flags = *s.variable("flags");
    EXPECT_EQ(flags.members[2].type, "int");
  }
}

// The locals of walk() at its return: the argument pointer with its
// target's symbol, the enum argument by name, the struct local by field.
TEST(DebugInfo, LocalsOfAFunctionAtALine) {
  for (const char* variant : {"", "variants/O0/", "variants/O2/"}) {
    SCOPED_TRACE(variant);
    Session s(load_lab_image(std::string(variant) + "debugtypes"));
    const LineTable lines = LineTable::read(s.machine().image().path());
    const std::string source = std::string(LABSIM_SOURCE_DIR) + "/tests/debug_info/types_image/debugtypes.cpp";
    unsigned line = 0, n = 0;
    {
      std::ifstream in(source);
      for (std::string text; std::getline(in, text);)
        if (++n && text.find("// line: walk return") != std::string::npos) line = n;
    }
    ASSERT_GT(line, 0u);
    // The first instruction of walk's return line, or at -O2 of its
    // closing brace's (the return itself is folded into the loop there).
    const Symbol* walk = s.machine().image().find("walk");
    ASSERT_TRUE(walk);
    std::optional<uint32_t> address;
    for (unsigned want : {line, line + 1})
      for (uint32_t a = walk->address; a < walk->address + walk->size && !address; a += 2)
        if (lines.where(a) == "debugtypes.cpp:" + std::to_string(want)) address = a;
    ASSERT_TRUE(address);
    ASSERT_EQ(s.add_breakpoint(*address), "");
    ASSERT_EQ(s.run_for(10'000'000), Halt::kAddressBreak);
    const DebugFrame f = s.current_frame();
    EXPECT_EQ(f.function, "walk");
    ASSERT_EQ(f.arguments.size(), 2u);
    EXPECT_TRUE(std::regex_match(debug_value_line(f.arguments[0]), std::regex(R"(list = 0x[0-9a-f]+ <first>)")))
        << debug_value_line(f.arguments[0]);
    EXPECT_EQ(f.arguments[0].type, "Node *");
    EXPECT_EQ(debug_value_line(f.arguments[1]), "c = kGreen");
    std::map<std::string, std::string> locals;
    for (const DebugValue& v : f.locals) locals[v.name] = v.value;
    EXPECT_EQ(locals["total"], "8");
    if (std::string(variant) == "variants/O0/") {
      EXPECT_TRUE(std::regex_match(locals["local"], std::regex(R"(\{value = 5, next = 0x[0-9a-f]+ <first>\})")))
          << locals["local"];
    }
  }
}

// What gdb-multiarch says at a stop: the pc, the frame's CFA ("frame at"),
// and the lines of `info args` and `info locals`.
struct GdbStop {
  uint32_t breakpoint = 0, pc = 0, cfa = 0;
  std::string function;  // the frame's, inlined or not
  std::vector<std::string> args, locals;
};

std::vector<std::string> section(const std::string& out, const std::string& from, const std::string& to) {
  std::vector<std::string> lines;
  const size_t a = out.find(from), b = out.find(to);
  if (a == std::string::npos || b == std::string::npos) return lines;
  std::istringstream in(out.substr(a + from.size(), b - a - from.size()));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "No arguments." && line != "No locals." && line != "No symbol table info available.")
      lines.push_back(line);
  return lines;
}

std::optional<GdbStop> gdb_stop(const std::string& image, const std::string& function, unsigned steps,
                                std::string* output) {
  std::string script = "set print entry-values no\nbreak " + function + "\ncontinue\necho ==bp\\n\nprint/x $pc\n";
  if (steps) script += "stepi " + std::to_string(steps) + "\n";
  script += "echo ==pc\\n\nprint/x $pc\ninfo frame\necho ==args\\n\ninfo args\necho ==locals\\n\ninfo locals\necho ==end\\n\n";
  // A limit, so that a function never reached ends the run rather than the test's time.
  const test::GdbRun r = test::run_gdb(image, script, {"--cycles", "300000000"});
  *output = r.output;
  GdbStop stop;
  const std::regex hexline(R"(\$\d+ = 0x([0-9a-f]+))");
  std::smatch m;
  const size_t bp = r.output.find("==bp"), pc = r.output.find("==pc");
  if (bp == std::string::npos || pc == std::string::npos) return std::nullopt;
  std::string after_bp = r.output.substr(bp), after_pc = r.output.substr(pc);
  if (!std::regex_search(after_bp, m, hexline)) return std::nullopt;
  stop.breakpoint = uint32_t(std::stoul(m[1], nullptr, 16));
  if (!std::regex_search(after_pc, m, hexline)) return std::nullopt;
  stop.pc = uint32_t(std::stoul(m[1], nullptr, 16));
  const std::regex frame_at(R"(frame at 0x([0-9a-f]+))");
  if (std::regex_search(after_pc, m, frame_at)) stop.cfa = uint32_t(std::stoul(m[1], nullptr, 16));
  // gdb qualifies a member function with its class and namespace
  // ("board::Register<...>::read"); the frame's function is its own name.
  const std::regex in_function(R"( pc = 0x[0-9a-f]+ in (.+?)( \([^()]*:\d+\))?; saved pc)");
  if (std::regex_search(after_pc, m, in_function)) {
    stop.function = m[1];
    int depth = 0;
    size_t last = std::string::npos;
    for (size_t i = 0; i + 1 < stop.function.size(); ++i) {
      if (stop.function[i] == '<') ++depth;
      else if (stop.function[i] == '>') --depth;
      else if (depth == 0 && stop.function.compare(i, 2, "::") == 0) last = i;
    }
    if (last != std::string::npos) stop.function = stop.function.substr(last + 2);
  }
  stop.args = section(r.output, "==args\n", "==locals");
  stop.locals = section(r.output, "==locals\n", "==end");
  return stop;
}

struct FrameCase {
  const char* program;
  const char* function;
  unsigned steps;  // instructions stepped after the breakpoint
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.program << " " << c.function << " +" << c.steps; }

class FrameAgainstGdb : public testing::TestWithParam<std::tuple<std::string, FrameCase>> {};

TEST_P(FrameAgainstGdb, ArgumentsLocalsAndCfaAsGdbReadsThem) {
  const auto& [variant, c] = GetParam();
  const std::string image = variant + c.program;
  std::string output;
  const auto stop = gdb_stop(image, c.function, c.steps, &output);
  ASSERT_TRUE(stop) << output;

  Session s(load_lab_image(image));
  ASSERT_EQ(s.add_breakpoint(stop->breakpoint), "");
  Halt h = Halt::kNone;
  for (int slice = 0; slice < 400 && h != Halt::kAddressBreak; ++slice) h = s.run_for(1'000'000);
  ASSERT_EQ(h, Halt::kAddressBreak) << output;
  s.remove_breakpoint(stop->breakpoint);
  for (unsigned i = 0; i < c.steps; ++i) s.step();
  ASSERT_EQ(s.read_register(15), stop->pc) << output;

  const DebugFrame f = s.current_frame();
  EXPECT_EQ(f.function, stop->function) << output;
  if (stop->cfa) {
    EXPECT_EQ(f.cfa, stop->cfa) << output;
  }
  auto lines = [](const std::vector<DebugValue>& vs) {
    std::multiset<std::string> out;
    for (const DebugValue& v : vs) out.insert(debug_value_line(v));
    return out;
  };
  EXPECT_EQ(lines(f.arguments), std::multiset<std::string>(stop->args.begin(), stop->args.end())) << output;
  EXPECT_EQ(lines(f.locals), std::multiset<std::string>(stop->locals.begin(), stop->locals.end())) << output;
}

const FrameCase kFrameCases[] = {
    {"linedemo", "draw_line", 0},  {"linedemo", "draw_line", 12}, {"linedemo", "draw_rect", 0},
    {"linedemo", "draw_rect", 9},  {"linedemo", "line1", 0},      {"linedemo", "line1", 25},
    {"bounceball", "move_ballobject", 0}, {"bounceball", "move_ballobject", 14},
    {"bounceball", "draw_ballobject", 6}, {"bounceball", "main", 2},
    // Deeper into loops, where at -O2 a variable lives in a register for a part of its function only.
    {"linedemo", "line2", 30}, {"linedemo", "draw_rect", 40}, {"bounceball", "clear_ballobject", 23},
    {"tickwatch", "main", 30}, {"bytecopy", "main", 12},
};

INSTANTIATE_TEST_SUITE_P(Images, FrameAgainstGdb, testing::Combine(testing::ValuesIn(kVariants), testing::ValuesIn(kFrameCases)),
                         [](const auto& info) {
                           std::string v = std::get<0>(info.param);
                           std::string name = v.empty() ? "default" : v.substr(9, v.size() - 10);
                           const FrameCase& c = std::get<1>(info.param);
                           name += std::string("_") + c.program + "_" + c.function + "_" + std::to_string(c.steps);
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace labsim
