// Integer text as a "%i" conversion reads it.
#pragma once

int kal_atoi(const char* text);
