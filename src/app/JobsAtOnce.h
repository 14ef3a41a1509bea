// How many jobs of a batch run at once.
#pragma once

namespace kestro {

// The jobs at once for the user's choice: 0 is automatic, which the batch
// decides (up to one job per core, each given cores by its share of the
// batch's work); any other number is kept within 1 and the cores.
int JobsAtOnce(int choice, int cores);

} // namespace kestro
