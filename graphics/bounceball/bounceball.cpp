// bounceball: one ball bouncing off the four display edges without end.
// Its object carries this program's own operations: drawing and clearing
// call the display's pixel calls directly.
#include "board/delay.h"
#include "board/display.h"
#include "graphics/objects/object.h"

extern "C" {

GEOMETRY ball_geometry = BALL_GEOMETRY;

void draw_ballobject(POBJECT o) {
  for (int i = 0; i < o->geo->numpoints; i++) {
    graphic_pixel_set(static_cast<int>(o->geo->px[i].x + o->posx),
                      static_cast<int>(o->geo->px[i].y + o->posy));
  }
}

void clear_ballobject(POBJECT o) {
  for (int i = 0; i < o->geo->numpoints; i++) {
    graphic_pixel_clear(static_cast<int>(o->geo->px[i].x + o->posx),
                        static_cast<int>(o->geo->px[i].y + o->posy));
  }
}

void set_ballobject_speed(POBJECT o, int speedx, int speedy) {
  o->dirx = speedx;
  o->diry = speedy;
}

// The object model's move: erase, advance with the edge rules, redraw.
void move_ballobject(POBJECT o) {
  o->clear(o);
  int cx = static_cast<int>(o->posx) + o->dirx;
  int cy = static_cast<int>(o->posy) + o->diry;
  if (o->geo->sizex + cx > 128) {
    o->dirx = -o->dirx;
    cx = 128 - o->geo->sizex;
  } else if (cx < 1) {
    o->dirx = -o->dirx;
    cx = 1;
  }
  if (o->geo->sizey + cy > 64) {
    o->diry = -o->diry;
    cy = 64 - o->geo->sizey;
  } else if (cy < 1) {
    o->diry = -o->diry;
    cy = 1;
  }
  o->posx = static_cast<unsigned int>(cx);
  o->posy = static_cast<unsigned int>(cy);
  o->draw(o);
}

static OBJECT ballobject asm("ballobject") = {
    &ball_geometry, 0, 0, 1, 1, draw_ballobject, clear_ballobject, move_ballobject,
    set_ballobject_speed,
};

// Empty set-up hook; kept as a real call (noipa) like every named step.
[[gnu::noipa]] void init_app(void) {}

}  // extern "C"

int main(int argc, char** argv) {
  static_cast<void>(argc);
  static_cast<void>(argv);
  POBJECT p = &ballobject;
  init_app();
  graphic_initalize();
  graphic_clear_screen();
  p->set_speed(p, 4, 1);
  for (;;) {
    p->move(p);
    delay_milli(40);  // 40 counts of the delay: 40 microseconds
  }
}
