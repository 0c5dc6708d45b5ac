#include "archive_builders.h"
