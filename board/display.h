// Display calls: each asks the execution environment's display service for
// one operation through a supervisor call (0xF0 initialise, 0xF1 clear,
// 0xF2 set pixel, 0xF3 clear pixel). x and y (1..128, 1..64) travel in r0
// and r1, where the procedure call standard already puts them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void graphic_initalize(void);

// Two names of one operation: the first is used by linedemo and bounceball,
// the second by steerball and chasegame.
void graphic_clear_screen(void);
void graphic_clearScreen(void);
void graphic_pixel_set(int x, int y);
void pixelset(int x, int y);
void graphic_pixel_clear(int x, int y);
void pixelclear(int x, int y);

// Sets the pixel when set is non-zero, clears it when set is 0.
void pixel(int x, int y, int set);
#ifdef __cplusplus
}
#endif
