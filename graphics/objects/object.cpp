// The standard operations of an object: draw and clear through pixel(),
// move with the edge rules, set the speed.
#include "graphics/objects/object.h"

#include "board/display.h"

extern "C" {

// Sets (set != 0) or clears every point of the object at its position.
static void pixel_object(POBJECT o, int set) {
  for (int i = 0; i < o->geo->numpoints; i++) {
    pixel(static_cast<int>(o->geo->px[i].x + o->posx), static_cast<int>(o->geo->px[i].y + o->posy),
          set);
  }
}

void draw_object(POBJECT o) { pixel_object(o, 1); }

void clear_object(POBJECT o) { pixel_object(o, 0); }

void set_object_speed(POBJECT o, int speedx, int speedy) {
  o->dirx = speedx;
  o->diry = speedy;
}

// Erase, advance, redraw. At an edge the object is put on the limit (not
// reflected by the overshoot) and that speed component changes sign. The
// high limit is sizex + cx > 128, so column 128 (and row 64) stays dark.
void move_object(POBJECT o) {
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

}  // extern "C"
