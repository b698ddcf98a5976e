// chasegame: a ball bounces on its own while the player steers a spider
// with keys 2, 4, 5, 6 and 8; the game ends when objects_overlap reports
// that the two meet. The spider moves only while a steering key is held.
#include <cstdint>

#include "board/delay.h"
#include "board/display.h"
#include "board/keypad.h"
#include "graphics/objects/object.h"

extern "C" {

GEOMETRY ball_g = BALL_GEOMETRY;

// The spider, 6 x 8; its bottom row is not mirror-symmetric.
//   ..##..
//   .#..#.
//   ######
//   #.##.#
//   .#..#.
//   ..##..
//   .#..#.
//   #..#..
GEOMETRY spider_g = {
    22, 6, 8,
    {{0, 2}, {0, 3}, {0, 7}, {1, 1}, {1, 2}, {1, 4}, {1, 6}, {2, 0}, {2, 2}, {2, 3}, {2, 5},
     {3, 0}, {3, 2}, {3, 3}, {3, 5}, {4, 1}, {4, 2}, {4, 4}, {4, 6}, {5, 2}, {5, 3}, {3, 7}},
};

static OBJECT ball asm("ball") = {
    &ball_g, 2, 1, 1, 1, draw_object, clear_object, move_object, set_object_speed,
};

static OBJECT spider asm("spider") = {
    &spider_g, 0, 0, 50, 50, draw_object, clear_object, move_object, set_object_speed,
};

void init_app(void) { board::keypad_port_setup(); }

// Closed boxes from position to position + size. Only o2's two edges are
// tested against o1's range on each axis, so the result depends on the
// argument order: an o2 box that spans o1's with both edges outside fails.
int objects_overlap(POBJECT o1, POBJECT o2) {
  int o1xlow = static_cast<int>(o1->posx);
  int o1xhigh = o1xlow + o1->geo->sizex;
  int o1ylow = static_cast<int>(o1->posy);
  int o1yhigh = o1ylow + o1->geo->sizey;
  int o2xlow = static_cast<int>(o2->posx);
  int o2xhigh = o2xlow + o2->geo->sizex;
  int o2ylow = static_cast<int>(o2->posy);
  int o2yhigh = o2ylow + o2->geo->sizey;

  int x_meet = (o1xlow <= o2xhigh && o2xhigh <= o1xhigh) || (o1xlow <= o2xlow && o2xlow <= o1xhigh);
  int y_meet = (o1ylow <= o2yhigh && o2yhigh <= o1yhigh) || (o1ylow <= o2ylow && o2ylow <= o1yhigh);
  return (x_meet && y_meet) ? 1 : 0;
}

}  // extern "C"

int main(int argc, char** argv) {
  static_cast<void>(argc);
  static_cast<void>(argv);
  POBJECT victim = &ball;
  POBJECT creature = &spider;
  init_app();
  graphic_initalize();
  graphic_clearScreen();
  victim->set_speed(victim, 4, 1);
  for (;;) {
    victim->move(victim);
    creature->move(creature);
    std::uint8_t c = keyb();
    switch (c) {
      case 6: creature->set_speed(creature, 4, 0); break;
      case 4: creature->set_speed(creature, -4, 0); break;
      case 5: creature->set_speed(creature, 0, 0); break;
      case 2: creature->set_speed(creature, 0, -4); break;
      case 8: creature->set_speed(creature, 0, 4); break;
      default: creature->set_speed(creature, 0, 0); break;  // any other code stops it
    }
    if (objects_overlap(victim, creature)) {
      break;
    }
    delay_milli(40);  // 40 counts of the delay: 40 microseconds
  }
  return 0;  // the last positions stay on the display
}
