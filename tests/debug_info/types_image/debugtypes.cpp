// debugtypes: a test image for the debug information layer. A global of
// each kind of type the layer writes (enum, bit fields, union, linked
// structs, strings, a two-dimensional array, qualifiers, a 64-bit integer,
// a float), and a function whose locals hold some of them. Statements the
// test names stand on lines of their own, marked in their comments.
#include <cstdint>

extern "C" {

enum Colour { kRed, kGreen = 5, kBlue = -2 };
typedef enum Colour COLOUR;

struct Flags {
  unsigned ready : 1;
  unsigned mode : 3;
  signed level : 4;
  std::uint8_t tail;
};

union Word {
  std::uint32_t whole;
  std::uint8_t bytes[4];
};

struct Node {
  int value;
  struct Node* next;
};

typedef const volatile std::uint16_t CvHalf;

COLOUR colour = kGreen;
COLOUR other_colour = kBlue;
struct Flags flags = {1, 5, -3, 0x7f};
union Word word = {0x11223344u};
struct Node second = {2, nullptr};
struct Node first = {1, &second};
const char* greeting = "hello";
char name[8] = "ball";
int grid[2][3] = {{1, 2, 3}, {4, 5, 6}};
CvHalf half = 0xBEEF;
bool done = true;
long long big = -5;
float ratio = 1.5f;
signed char small = -1;
int* nowhere = nullptr;
volatile int result = 0;

[[gnu::noipa]] int walk(struct Node* list, COLOUR c) {
  int total = 0;
  struct Node local = {static_cast<int>(c), list};
  for (struct Node* p = &local; p; p = p->next) total += p->value;
  return total;  // line: walk return
}

// Every global stays in the image (the link drops unreferenced sections).
const void* const volatile keep[] = {&other_colour, &flags, &word, &greeting, name, grid,
                                     const_cast<const std::uint16_t*>(&half), &done, &big, &ratio, &small, &nowhere};

}  // extern "C"

int main() {
  for (;;) result = walk(&first, colour) + (keep[0] != nullptr);
}
