// The ELF loader: what it accepts, and one clear sentence for each kind of
// image it refuses.
#include "sim/env/elf.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/env/elf_writer.h"

namespace labsim {
namespace {

using test::ElfWriter;

// A small well-formed image: code at 0x20000000 (entry), data with a bss tail.
ElfWriter good_image() {
  // The tests and the refusal cases below start from this image and change one thing, so its
  // addresses and sizes are built into their expected values.
  ElfWriter w;
  w.code(0x20000000, {0x2001, 0x3001, 0xBE00, 0xE7FE});  // movs r0,#1; adds r0,#1; bkpt; b .
  // Only three bytes are in the file while the segment takes 0x10 in memory, so 0x20001003 to
  // 0x2000100F have no file data.
  w.segs.push_back({0x20001000, {0x11, 0x22, 0x33}, 0x10});
  w.entry = 0x20000001;
  // Each entry is name, value, size and ELF symbol type: 2 is a function, 1 a data object, 0
  // untyped. Function values carry the Thumb bit, so main with value 0x20000005 begins at
  // 0x20000004. The names beginning with $t and $d are ARM mapping symbols, marking where Thumb
  // code and data start.
  w.syms = {{"startup", 0x20000001, 4, 2}, {"main", 0x20000005, 4, 2}, {"count", 0x20001000, 4, 1},
            {"$t", 0x20000000, 0, 0}, {"label", 0x20001008, 0, 0}, {"$d.1", 0x20000006, 0, 0},
            {"$t.2", 0x20000008, 0, 0}};
  return w;
}

TEST(ElfLoader, AcceptsAWellFormedImage) {
  std::string error;
  auto img = ElfImage::parse(good_image().bytes(), &error);
  ASSERT_TRUE(img) << error;
  EXPECT_EQ(img->entry(), 0x20000001u);
  ASSERT_EQ(img->segments().size(), 2u);
  EXPECT_EQ(img->segments()[0].address, 0x20000000u);
  // Each halfword is stored low byte first, so 0x2001 becomes 01 20.
  EXPECT_EQ(img->segments()[0].bytes, (std::vector<uint8_t>{0x01, 0x20, 0x01, 0x30, 0x00, 0xBE, 0xFE, 0xE7}));
  // bytes holds only what the file supplies; the longer memory size is kept apart in memsz.
  EXPECT_EQ(img->segments()[1].bytes.size(), 3u);
  EXPECT_EQ(img->segments()[1].memsz, 0x10u);

  const Symbol* main_sym = img->find("main");
  ASSERT_NE(main_sym, nullptr);
  EXPECT_EQ(main_sym->address, 0x20000004u);  // Thumb bit stripped
  EXPECT_EQ(main_sym->size, 4u);
  EXPECT_TRUE(main_sym->function);
  const Symbol* count = img->find("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->address, 0x20001000u);
  EXPECT_FALSE(count->function);
  EXPECT_EQ(img->find("$t"), nullptr);  // mapping symbols are not names
  EXPECT_EQ(img->find("nothing"), nullptr);
  EXPECT_EQ(main_sym->value, 0x20000005u) << "the symbol table's value keeps the Thumb bit";
  EXPECT_EQ(count->value, 0x20001000u);
  EXPECT_EQ(img->flags(), 0x05000200u);

  // The section headers with their names, and the mapping symbols as code marks.
  ASSERT_EQ(img->sections().size(), 4u);
  const struct {
    const char* name;
    uint32_t type;
  } sections[] = {{"", 0}, {".symtab", 2}, {".strtab", 3}, {".shstrtab", 3}};
  // Section 0 is the null entry that ELF puts first, which is why the list begins with an empty
  // name and type 0.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(img->sections()[i].name, sections[i].name) << i;
    EXPECT_EQ(img->sections()[i].type, sections[i].type) << i;
  }
  EXPECT_GT(img->sections()[1].size, 0u);
  // Three of the seven symbols are mapping symbols. They are kept here as marks although find()
  // does not know them by name.
  ASSERT_EQ(img->code_marks().size(), 3u);
  EXPECT_EQ(img->code_marks()[1].address, 0x20000006u);
  EXPECT_FALSE(img->code_marks()[1].code);
  const struct {
    uint32_t address;
    bool code;
  } marks[] = {{0x1FFFFFFE, false}, {0x20000000, true}, {0x20000004, true}, {0x20000006, false},
               {0x20000007, false}, {0x20000008, true}, {0x20001000, true}};
  // The nearest mark at or below an address decides. 0x20000007 falls under $d.1 and is data,
  // while 0x20001000 counts as code because $t.2 at 0x20000008 is the last mark before it. An
  // address below the first mark is not code.
  for (const auto& m : marks) EXPECT_EQ(img->is_code(m.address), m.code) << std::hex << m.address;
}

// A section name table that cannot be read leaves the names empty; the
// image is still accepted (names are only shown).
TEST(ElfLoader, UnreadableSectionNamesLeaveNamesEmpty) {
  ElfWriter w = good_image();
  // The file has four sections, so index 9 points at no section name table.
  w.shstrndx = 9;
  std::string error;
  auto img = ElfImage::parse(w.bytes(), &error);
  ASSERT_TRUE(img) << error;
  ASSERT_EQ(img->sections().size(), 4u);
  for (const Section& s : img->sections()) EXPECT_EQ(s.name, "");
  // Symbol names come from .strtab, not from the section name table, so lookup still works.
  EXPECT_NE(img->find("main"), nullptr);
}

TEST(ElfLoader, SymbolizesAddressesInsideSymbols) {
  auto img = ElfImage::parse(good_image().bytes(), nullptr);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->symbolize(0x20000000), "startup");
  EXPECT_EQ(img->symbolize(0x20000002), "startup+0x2");
  EXPECT_EQ(img->symbolize(0x20000006), "main+0x2");
  EXPECT_EQ(img->symbolize(0x20000008), "");  // past main's size
  EXPECT_EQ(img->symbolize(0x20001003), "count+0x3");
  EXPECT_EQ(img->symbolize(0x20001008), "label");
  EXPECT_EQ(img->symbolize(0x1FFF0000), "");
  EXPECT_EQ(img->describe(0x20000002), "0x20000002 (startup+0x2)");
  EXPECT_EQ(img->describe(0x1FFF0000), "0x1FFF0000");
}

TEST(ElfLoader, ImageWithoutSectionHeadersHasNoSymbols) {
  std::vector<uint8_t> f = good_image().bytes();
  // The symbol table's bytes are still in the file, but with a section count of 0 nothing leads to
  // them. The image loads all the same, because segments are described by the program headers.
  ElfWriter::put16(f, 48, 0);  // e_shnum
  auto img = ElfImage::parse(f, nullptr);
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->symbols().empty());
  EXPECT_EQ(img->symbolize(0x20000000), "");
}

// The sentence is compared in full, so changing the loader's wording means changing it here too.
struct Refusal {
  const char* what;
  std::function<std::vector<uint8_t>()> build;
  const char* sentence;
};

// Changes the writer before the bytes are produced, so the change goes through the writer like any
// other value. Damage to the finished file is done on the bytes instead, as in truncated_to().
std::vector<uint8_t> with(std::function<void(ElfWriter&)> change) {
  ElfWriter w = good_image();
  change(w);
  return w.bytes();
}

// The sizes used below follow the ELF32 layout: a 52-byte header, then two program headers of 32
// bytes. 52 + 40 cuts into the second program header, and 52 + 64 + 4 leaves four of the eight
// code bytes. A size above the file's own would pad it with zeros instead of cutting it.
std::vector<uint8_t> truncated_to(size_t size) {
  std::vector<uint8_t> f = good_image().bytes();
  f.resize(size);
  return f;
}

TEST(ElfLoader, RefusesEachBadImageWithItsSentence) {
  const std::vector<Refusal> cases = {
      {"empty file", [] { return std::vector<uint8_t>{}; },
       "not an ELF file (it does not begin with the ELF magic bytes)"},
      {"text file", [] { return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}; },
       "not an ELF file (it does not begin with the ELF magic bytes)"},
      {"64-bit", [] { return with([](ElfWriter& w) { w.elf_class = 2; }); },
       "not a 32-bit ELF file (a lab image is ELFCLASS32)"},
      {"big-endian", [] { return with([](ElfWriter& w) { w.data = 2; }); },
       "not a little-endian ELF file (a lab image is little-endian)"},
      {"x86", [] { return with([](ElfWriter& w) { w.machine = 3; }); },
       "not an ARM image (ELF machine 3, ARM is 40)"},
      {"relocatable", [] { return with([](ElfWriter& w) { w.type = 1; }); },
       "not an executable (ELF type 1; a lab image is a linked executable, type 2)"},
      {"shared object", [] { return with([](ElfWriter& w) { w.type = 3; }); },
       "not an executable (ELF type 3; a lab image is a linked executable, type 2)"},
      {"header cut", [] { return truncated_to(40); }, "truncated ELF header"},
      {"ident cut", [] { return truncated_to(10); }, "truncated ELF header"},
      {"program headers cut", [] { return truncated_to(52 + 40); }, "truncated program headers"},
      {"segment data cut", [] { return truncated_to(52 + 64 + 4); },
       "truncated segment data (segment at 0x20000000)"},
      {"section headers cut",
       [] {
         std::vector<uint8_t> f = good_image().bytes();
         f.resize(f.size() - 10);
         return f;
       },
       "truncated section headers"},
      {"segment in flash", [] { return with([](ElfWriter& w) { w.segs[1].address = 0x08000000; }); },
       "segment 0x08000000-0x0800000F lies outside SRAM 0x20000000-0x2001FFFF"},
      {"segment past SRAM", [] { return with([](ElfWriter& w) { w.segs[1].address = 0x2001FFF8; }); },
       "segment 0x2001FFF8-0x20020007 lies outside SRAM 0x20000000-0x2001FFFF"},
      {"segment wraps around",
       [] {
         return with([](ElfWriter& w) {
           w.segs[1].address = 0xFFFFFFF0;
           w.segs[1].memsz = 0x20000020;
         });
       },
       "segment 0xFFFFFFF0-0x2000000F lies outside SRAM 0x20000000-0x2001FFFF"},
      {"segment on the vector table", [] { return with([](ElfWriter& w) { w.segs[1].address = 0x2001C000; }); },
       "segment 0x2001C000-0x2001C00F overlaps the vector table at 0x2001C000 and above"},
      {"segment reaching into the vector table",
       [] { return with([](ElfWriter& w) { w.segs[1].address = 0x2001BFF8; }); },
       "segment 0x2001BFF8-0x2001C007 overlaps the vector table at 0x2001C000 and above"},
      {"segment in the stack room", [] { return with([](ElfWriter& w) { w.segs[1].address = 0x2001B800; }); },
       "segment 0x2001B800-0x2001B80F overlaps the stack room 0x2001B000-0x2001BFFF"},
      {"bss reaching into the stack room",
       [] {
         return with([](ElfWriter& w) {
           w.segs[1].address = 0x2001A000;
           w.segs[1].memsz = 0x1001;
         });
       },
       "segment 0x2001A000-0x2001B000 overlaps the stack room 0x2001B000-0x2001BFFF"},
      {"overlapping segments", [] { return with([](ElfWriter& w) { w.segs[1].address = 0x20000004; }); },
       "segment 0x20000004-0x20000013 overlaps the segment at 0x20000000"},
      {"file size above memory size", [] { return with([](ElfWriter& w) { w.segs[1].memsz = 2; }); },
       "malformed segment at 0x20001000: its file size exceeds its memory size"},
      {"no segments", [] { return with([](ElfWriter& w) { w.segs.clear(); }); },
       "the image has no loadable segment"},
      {"entry outside", [] { return with([](ElfWriter& w) { w.entry = 0x20004001; }); },
       "entry point 0x20004001 is not in a loaded segment"},
      {"entry in bss only", [] { return with([](ElfWriter& w) { w.entry = 0x20001009; }); },
       "entry point 0x20001009 is not in a loaded segment"},
      {"entry without Thumb bit", [] { return with([](ElfWriter& w) { w.entry = 0x20000000; }); },
       "entry point 0x20000000 lacks the Thumb bit (bit 0 must be set)"},
  };
  for (const Refusal& c : cases) {
    std::string error;
    auto img = ElfImage::parse(c.build(), &error);
    EXPECT_FALSE(img) << c.what;
    EXPECT_EQ(error, c.sentence) << c.what;
  }
}

TEST(ElfLoader, LoadNamesTheFileInItsSentence) {
  std::string error;
  // A folder and an endless device are refused, not read into an exception.
  const struct {
    std::string path, sentence;
  } unreadable[] = {
      {"/nonexistent/x.elf", "cannot open /nonexistent/x.elf: No such file or directory"},
      {"/", "cannot read /: Is a directory"},
      {"/dev/zero", "/dev/zero is over 64 MiB, too large to be read whole"},
  };
  // The same error string serves every load in this test, so each failure has to replace the old
  // sentence, not add to it.
  for (const auto& c : unreadable) {
    EXPECT_FALSE(ElfImage::load(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.sentence);
  }

  std::string path = test::temp_path("notelf.elf");
  {
    // The inner block closes the stream, so the text has reached the file before load() opens it.
    std::ofstream out(path);
    out << "#!/bin/sh\n";
  }
  EXPECT_FALSE(ElfImage::load(path, &error));
  // Once the file has been read, load() puts the path in front of the sentence from parse(). The
  // failures above happen before that and have wording of their own.
  EXPECT_EQ(error, path + " is refused: not an ELF file (it does not begin with the ELF magic bytes)");

  std::string good = test::temp_path("good.elf");
  good_image().write(good);
  auto img = ElfImage::load(good, &error);
  // Success is judged by the returned image, not by an empty error, since the string was last
  // filled by the refusal above.
  ASSERT_TRUE(img) << error;
  EXPECT_EQ(img->path(), good);
}

}  // namespace
}  // namespace labsim
