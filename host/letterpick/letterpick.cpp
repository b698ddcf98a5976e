// letterpick: one letter of a word reached through a pointer to a string
// literal and through a character array, in three equivalent notations.
#include <cstdio>

int main() {
  const char* s1 = "Varlix";
  char s2[7] = "Varlix";

  std::printf("'l' in Varlix (version 1): %c \n", s1[3]);
  std::printf("'l' in Varlix (version 2): %c \n", *(s1 + 3));
  std::printf("'l' in Varlix (version 3): %c \n", 3[s1]);

  std::printf("'l' in Varlix (version 1): %c \n", s2[3]);
  std::printf("'l' in Varlix (version 2): %c \n", *(s2 + 3));
  std::printf("'l' in Varlix (version 3): %c \n", 3[s2]);
  return 0;
}
