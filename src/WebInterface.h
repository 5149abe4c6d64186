#ifndef WEB_INTERFACE_H
#define WEB_INTERFACE_H

// The page's C interface to the simulation (WebInterface.cpp): the functions the page's worker
// calls in the WebAssembly module, listed again for the link in src/CMakeLists.txt.

extern "C" {
// Starts a run from the seed, as the program's --seed does; a run under way is ended first.
// Returns 0, or the errno of the failure where Score.csv cannot be written or read back.
int cooperation_start(unsigned int seed);
// Runs up to count more generations of the run, as main's loop does; returns how many it ran,
// 0 once the run is over (or none was started).
int cooperation_advance(int count);
// The console lines, and the bytes Score.csv received, of the generations the last advance ran.
const char* cooperation_console_lines();
const char* cooperation_records();
// 1 where the run lost records: Score.csv could not be written, closed or read back; else 0.
int cooperation_failed();

// The model this module was built for, so that the page can tell it is the one it meant.
int cooperation_population();
int cooperation_width();
int cooperation_height();
int cooperation_generations();
int cooperation_renewed();
float cooperation_threshold();
float cooperation_defector_bonus();
}

#endif
