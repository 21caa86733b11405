/* The new values a source is expected to bring to a dictionary, from the
 * lines seen so far, so that the insert sizes the dictionary's accelerator
 * ahead of them instead of growing it step by step: once from the first two
 * chunks, then again whenever the values met pass three quarters of what it
 * was sized for, from the two halves of the lines seen by then. */
#include <algorithm>
#include <cmath>

#include "catalog/insert_int.h"

uint64_t f_insert_new_values_expected(uint64_t chunk, uint64_t new0, uint64_t new1, uint64_t lines)
{
    if (chunk == 0 || new0 == 0 || lines <= 2 * chunk) return new0 + new1;
    const double chunks_after = (double)(lines - 2 * chunk) / (double)chunk;
    double after;
    if (new1 + 1 >= new0) {
        /* a steady rate: where a chunk's bounds cut a run of lines of the same
         * value, two chunks differ by one new value without any fall */
        after = (double)std::max(new0, new1) * chunks_after;
    } else {
        /* new1 q + new1 q^2 + ... over the chunks after, q = new1 / new0 */
        const double q = (double)new1 / (double)new0;
        after = new1 == 0 ? 0 : (double)new1 * q * -std::expm1(chunks_after * std::log(q)) / (1 - q);
    }
    const double total = (double)(new0 + new1) + after;
    return total >= (double)lines ? lines : (uint64_t)total;
}

/* The values expected of the whole source from the two halves of the lines
 * seen: the mark nearest below the middle splits them, the first half's count
 * scaled to the second's length. Over many chunks the two counts are large,
 * so that the noise of a steady rate barely looks like a fall. */
uint64_t AccelSizing::from_halves() const
{
    const size_t n = mark_lines.size();
    size_t i = (size_t)(std::upper_bound(mark_lines.begin(), mark_lines.end(), lines_done / 2) -
                        mark_lines.begin());
    if (i == 0 || i >= n) return expected;
    const uint64_t lines0 = mark_lines[i - 1], news0 = mark_news[i - 1];
    const uint64_t lines1 = lines_done - lines0, news1 = news_done - news0;
    if (lines0 == 0 || lines1 == 0) return expected;
    const uint64_t scaled0 = (uint64_t)std::llround((double)news0 * (double)lines1 / (double)lines0);
    const uint64_t left = lines > lines_done ? lines - lines_done : 0;
    const uint64_t total = f_insert_new_values_expected(lines1, scaled0, news1, 2 * lines1 + left);
    const uint64_t after = total > scaled0 + news1 ? total - scaled0 - news1 : 0;
    return std::min<uint64_t>(news_done + after, lines);
}

uint64_t AccelSizing::after_chunk(uint64_t chunk_lines, uint64_t news)
{
    lines_done += chunk_lines;
    news_done += news;
    mark_lines.push_back(lines_done);
    mark_news.push_back(news_done);
    uint64_t now;
    if (mark_lines.size() == 1) return 0;
    if (mark_lines.size() == 2)
        now = f_insert_new_values_expected(chunk_lines, mark_news[0], news, lines);
    else if (news_done * 4 >= expected * 3)
        now = from_halves();
    else
        return 0;
    if (now <= expected && mark_lines.size() > 2) return 0;
    expected = std::max(expected, now);
    return expected;
}
