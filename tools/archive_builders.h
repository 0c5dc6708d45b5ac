// (being written) In-memory builders of KVWAD, ZIP and PACK/SPAK archives.
#pragma once
