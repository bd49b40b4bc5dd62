// Compiled, not run, by the base tests: dropping an Err or a Result must
// draw the unused-result warning (which CI builds turn into an error), and
// Ignore must silence it. DROP picks which statement is compiled.
#include "base/errors.h"

zelvo::Err step() { return zelvo::Err::New("x"); }
zelvo::Result<int> count() { return 1; }
zelvo::Result<void> act() { return {}; }

void use() {
#if DROP == 1
  step();
#elif DROP == 2
  count();
#elif DROP == 3
  act();
#else
  zelvo::Ignore(step(), "only compiled");
  zelvo::Ignore(count(), "only compiled");
  zelvo::Ignore(act(), "only compiled");
#endif
}
