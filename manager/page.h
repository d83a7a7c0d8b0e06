// The panel page, assembled from manager/panel at build time.
#pragma once
extern const char SVK_PAGE[];
