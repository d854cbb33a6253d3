#include "nn/graph_run.h"  // kept for the families that still include this name
