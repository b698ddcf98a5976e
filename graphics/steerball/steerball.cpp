// steerball: a ball bouncing across the display; keys 2, 4, 5, 6 and 8 of
// the keypad set its speed, every other key code leaves it unchanged.
#include <cstdint>

#include "board/delay.h"
#include "board/display.h"
#include "board/keypad.h"
#include "graphics/objects/object.h"

extern "C" {

GEOMETRY ball_g = BALL_GEOMETRY;

static OBJECT ball asm("ball") = {
    &ball_g, 2, 1, 1, 1, draw_object, clear_object, move_object, set_object_speed,
};

// The keypad port set-up is the whole set-up of this program.
void init_app(void) { board::keypad_port_setup(); }

}  // extern "C"

int main(int argc, char** argv) {
  static_cast<void>(argc);
  static_cast<void>(argv);
  POBJECT p = &ball;
  init_app();
  graphic_initalize();
  graphic_clearScreen();
  p->set_speed(p, 4, 1);
  for (;;) {
    p->move(p);
    delay_milli(40);  // 40 counts of the delay: 40 microseconds
    std::uint8_t c = keyb();
    switch (c) {
      case 6: p->set_speed(p, 4, 0); break;
      case 4: p->set_speed(p, -4, 0); break;
      case 5: p->set_speed(p, 0, 0); break;
      case 2: p->set_speed(p, 0, -4); break;
      case 8: p->set_speed(p, 0, 4); break;
      default: break;  // other keys and no key: speed unchanged
    }
  }
}
