// linedemo: integer line drawing of any slope and rectangle outlines on the
// 128 x 64 display, shown once in a fixed sequence.
#include <cstdint>

#include "board/delay.h"
#include "board/display.h"

extern "C" {

typedef struct coord {
  std::uint8_t x, y;  // display position, from 1
} COORD;

typedef struct line {
  COORD start, end;
} LINE, *PLINE;

typedef struct rect {
  COORD origo;  // first corner
  COORD size;   // added to origo to reach the opposite corners (mod 256)
} RECT, *PRECT;

LINE t1 = {{1, 64}, {128, 1}};
LINE t2 = {{1, 1}, {128, 64}};
LINE t3 = {{1, 1}, {128, 64}};
LINE t4 = {{128, 1}, {1, 64}};
LINE t5 = {{10, 1}, {10, 64}};
LINE t6 = {{1, 10}, {128, 11}};
RECT me = {{20, 20}, {40, 40}};

// Steps along x from (x1, y1) to x2; the slope k100 is in 64ths (the name
// is historical: the scale is 64, not 100). x1 <= x2, |dy| <= dx.
static void line1(int x1, int y1, int x2, int y2) {
  int k100 = 0;
  if (x2 != x1) {
    k100 = ((y2 - y1) * 64) / (x2 - x1);
  }
  for (int x = x1; x <= x2; x++) {
    graphic_pixel_set(x, y1 + (k100 * (x - x1)) / 64);
  }
}

// Steps along y from (x1, y1) to y2. y1 < y2, |dx| < dy: the divisor is
// never 0.
static void line2(int x1, int y1, int x2, int y2) {
  int k100 = ((x2 - x1) * 64) / (y2 - y1);
  for (int y = y1; y <= y2; y++) {
    graphic_pixel_set(x1 + (k100 * (y - y1)) / 64, y);
  }
}

// Returns 0 and draws nothing when any coordinate is off the display.
int draw_line(PLINE l) {
  if (l->start.x < 1 || l->start.x > 128) return 0;
  if (l->start.y < 1 || l->start.y > 64) return 0;
  if (l->end.x < 1 || l->end.x > 128) return 0;
  if (l->end.y < 1 || l->end.y > 64) return 0;

  int dx = l->end.x - l->start.x;
  int dy = l->end.y - l->start.y;
  int adx = dx < 0 ? -dx : dx;
  int ady = dy < 0 ? -dy : dy;
  if (ady > adx) {
    if (l->start.y > l->end.y) {
      line2(l->end.x, l->end.y, l->start.x, l->start.y);
    } else {
      line2(l->start.x, l->start.y, l->end.x, l->end.y);
    }
  } else {
    if (l->start.x > l->end.x) {
      line1(l->end.x, l->end.y, l->start.x, l->start.y);
    } else {
      line1(l->start.x, l->start.y, l->end.x, l->end.y);
    }
  }
  return 1;
}

// Four edges through one LINE value, corners in 8-bit arithmetic; refused
// edges are skipped without notice.
void draw_rect(PRECT r) {
  LINE l;
  l.start.x = r->origo.x;
  l.start.y = r->origo.y;
  l.end.x = static_cast<std::uint8_t>(r->origo.x + r->size.x);
  l.end.y = r->origo.y;
  draw_line(&l);

  l.start = l.end;
  l.end.y = static_cast<std::uint8_t>(l.start.y + r->size.y);
  draw_line(&l);

  l.start = l.end;
  l.end.x = static_cast<std::uint8_t>(l.start.x - r->size.x);
  draw_line(&l);

  l.start = l.end;
  l.end.x = r->origo.x;
  l.end.y = r->origo.y;
  draw_line(&l);
}

// Empty set-up hook; kept as a real call (noipa) like every named step.
[[gnu::noipa]] void init_app(void) {}

}  // extern "C"

int main() {
  init_app();
  graphic_initalize();
  graphic_clear_screen();
  draw_line(&t5);
  graphic_clear_screen();
  draw_line(&t6);
  graphic_clear_screen();
  draw_rect(&me);
  draw_line(&t1);
  graphic_clear_screen();
  draw_line(&t2);
  graphic_clear_screen();
  draw_line(&t3);
  graphic_clear_screen();
  draw_line(&t4);
  graphic_clear_screen();
  for (int i = 1; i <= 128; i++) graphic_pixel_set(i, 10);
  for (int i = 1; i <= 64; i++) graphic_pixel_set(10, i);
  delay_milli(500);  // 500 counts of the delay: 500 microseconds
  for (int i = 1; i <= 128; i++) graphic_pixel_clear(i, 10);
  for (int i = 1; i <= 64; i++) graphic_pixel_clear(10, i);
  return 0;
}
