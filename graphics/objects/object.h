// Object model of the moving-object programs: a shape (GEOMETRY) is a list
// of pixel offsets with a width and height; an object (OBJECT) places a
// shape on the display with a speed and its operations as function
// pointers, always called with the object itself first: p->move(p).
#pragma once

#include <cstdint>

// Capacity of a shape's point list, set per program by the build: 20 in
// bounceball and steerball, 25 in chasegame.
#ifndef MAX_POINTS
#error "MAX_POINTS must be defined by the program's build"
#endif

extern "C" {

typedef struct tPoint {
  std::uint8_t x;  // column offset from the object's position
  std::uint8_t y;  // row offset from the object's position
} POINT;

typedef struct tGeometri {
  int numpoints;  // entries of px in use
  int sizex;      // width used by the edge rules and the overlap test
  int sizey;      // height, likewise
  POINT px[MAX_POINTS];
} GEOMETRY, *PGEOMETRY;

typedef struct tObj {
  PGEOMETRY geo;  // the shape; not owned
  int dirx, diry;  // displacement per move
  unsigned int posx, posy;  // display position of offset (0, 0)
  void (*draw)(struct tObj*);
  void (*clear)(struct tObj*);
  void (*move)(struct tObj*);
  void (*set_speed)(struct tObj*, int, int);
} OBJECT, *POBJECT;

// The standard operation set of the object model, reached only through an
// object's pointers.
void draw_object(POBJECT o);
void clear_object(POBJECT o);
void move_object(POBJECT o);
void set_object_speed(POBJECT o, int speedx, int speedy);

}  // extern "C"

// The ball shape shared by all three programs: 12 points in a 4 x 4 box.
//   .##.
//   ####
//   ####
//   .##.
#define BALL_GEOMETRY                                                      \
  {                                                                        \
    12, 4, 4, {                                                            \
      {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1},      \
          {2, 2}, {2, 3}, {3, 1}, { 3, 2 }                                 \
    }                                                                      \
  }
