// The shared helper library of the tarvello extension modules.
#pragma once
#include "tv/pch.hpp"
#include "tv/errors.hpp"
#include "tv/imports.hpp"
#include "tv/logging.hpp"
#include "tv/convert.hpp"
#include "tv/function.hpp"
#include "tv/coroutine.hpp"
#include "tv/records.hpp"
#include "tv/xml.hpp"
#include "tv/text.hpp"
#include "tv/models.hpp"
#include "tv/llm.hpp"
