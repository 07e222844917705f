/*
 * Writes the measured rows as two Markdown tables with the same columns, single operations first
 * and the layer's sequences second. A negative figure means not measured; ratio() passes it on and
 * number() turns it into a dash, so gaps need no special case in the row printing. A missed target
 * is only marked in the text and does not change the exit status.
 */
#include "report.h"

#include <algorithm>
#include <string>

namespace parlin::bench {
namespace {

std::string number(double v, const char *format) {
  if (v < 0)
    return "—";
  char text[32];
  // `format` must take exactly one double; text beyond 31 characters is cut off.
  std::snprintf(text, sizeof text, format, v);
  return text;
}

double ratio(const Figures &f, const Figures &direct) {
  // A direct time of zero counts as not measured too, which avoids the division.
  return f.ns < 0 || direct.ns <= 0 ? -1 : f.ns / direct.ns;
}

// Judged on the slower of the two ways through the mirror; a smoke run's figures judge nothing.
std::string verdict(const Row &r, bool smoke) {
  if (r.target <= 0 || smoke)
    return "—";
  // A way that was not measured gives -1 and loses to the other, so one measured way is enough for
  // a verdict. Ratios of 1.02 and 1.08 against a target of 1.05 are judged by 1.08 and give "≤
  // 1.05 **missed**".
  double worst = std::max(ratio(r.object, r.direct), ratio(r.table, r.direct));
  std::string limit = number(r.target, "≤ %.2f");
  // Neither way has a ratio: the target is shown without a verdict.
  if (worst < 0)
    return limit;
  return limit + (worst <= r.target ? " met" : " **missed**");
}

// A row that must allocate nothing is marked with "(must be 0)".
std::string allocations(const Row &r) {
  return number(r.object.allocations, "%.3g") + " / " + number(r.table.allocations, "%.3g") +
         (r.allocationFree ? " (must be 0)" : "");
}

void printRows(std::FILE *out, const Settings &s, const std::vector<Row> &rows, bool sequences) {
  std::fprintf(out, "| Operation | Unit | Direct ns | Spread | Parlin ns | Parlin / direct | "
                    "Table ns | Table / direct | Allocations (Parlin / table) | Target |\n");
  std::fprintf(out, "|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const Row &r : rows) {
    // Both tables are filtered from the same rows, which keeps the order of measuring within each.
    if (r.sequence != sequences)
      continue;
    // The spread is scaled to percent before number() sees it; a missing one becomes -100, still
    // negative, and so still prints as a dash.
    std::fprintf(
        out, "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.operation.c_str(), r.unit,
        number(r.direct.ns, "%.0f").c_str(), number(r.direct.spread * 100, "%.0f%%").c_str(),
        number(r.object.ns, "%.0f").c_str(), number(ratio(r.object, r.direct), "%.3f").c_str(),
        number(r.table.ns, "%.0f").c_str(), number(ratio(r.table, r.direct), "%.3f").c_str(),
        allocations(r).c_str(), verdict(r, s.smoke).c_str());
  }
}

} // namespace

void PrintTable(std::FILE *out, const Settings &s, const std::vector<Row> &rows) {
  std::fprintf(out,
               "Medians of %d blocks per way, ns per unit; ratios against the direct call.%s\n"
               "Allocations per unit, medians; a row marked \"must be 0\" fails the run if the "
               "mirror allocated in any of its blocks.\n\n",
               s.rounds, s.smoke ? " Smoke run: the times mean nothing." : "");
  std::fprintf(out, "Single operations:\n\n");
  printRows(out, s, rows, false);
  std::fprintf(out, "\nThe layer's sequences (the calls it makes for one Windows request):\n\n");
  printRows(out, s, rows, true);
}

} // namespace parlin::bench
