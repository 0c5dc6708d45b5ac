#include "sfs/sfs.h"
