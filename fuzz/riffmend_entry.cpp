// riffmend's program, callable from a fuzz target.
#define main riffmend_main
#include "repair/riffmend.cpp"
