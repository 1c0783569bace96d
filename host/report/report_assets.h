// What the report page is made of besides its figures, built into the command so that it needs
// no file beside it: the page's template (host/report_template.html) and Chart.js, the plotting
// script that the page inlines (from Debian's libjs-chart.js).
#ifndef VESK_HOST_REPORT_ASSETS_H
#define VESK_HOST_REPORT_ASSETS_H

#include <string_view>

namespace vesk::host {

std::string_view report_template();
std::string_view chart_js();

} // namespace vesk::host

#endif
