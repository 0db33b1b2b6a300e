// Every utility of the runtime foundation in one include: errors, time and schedules, paths,
// files and text, glob matching and hashes, UUIDs, option parsing and the shared constants.
#pragma once

#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/Glob.h"
#include "utils/Options.h"
#include "utils/PathUtil.h"
#include "utils/Schedule.h"
#include "utils/StringHash.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"
#include "utils/Uuid.h"
