// Busy-wait delays on SysTick in polled mode (its interrupt stays off).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// One SysTick period of 42 processor clocks: 250 ns at 168 MHz.
void delay_250ns(void);
// us microseconds: four delay_250ns per count.
void delay_micro(unsigned int us);
// Counts microseconds, one delay_micro(1) per count, although its name says
// milliseconds: the lab course's timing is built around that.
void delay_milli(unsigned int ms);
#ifdef __cplusplus
}
#endif
