// One whole conversion: recognise the input, read its tracks, plan the layout and
// write the output image.
#pragma once

bool imgfile_create_from_source(const char* inpath, const char* outpath);
