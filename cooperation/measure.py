"""Measuring text with the widths of the chart's font, to wrap or shorten it to its room."""

from .text import KEEP


# Advance widths of DejaVu Sans, the chart's first font, in 1/2048 em, for the characters from
# space to tilde. The browsers' fallbacks (Helvetica, Arial, Liberation Sans) are narrower, so
# text that fits by these fits wherever the chart is shown. Other characters count as an em.
REGULAR_WIDTHS = (
    651, 821, 942, 1716, 1303, 1946, 1597, 563, 799, 799, 1024, 1716, 651, 739, 651, 690, 1303, 1303, 1303, 1303,
    1303, 1303, 1303, 1303, 1303, 1303, 690, 690, 1716, 1716, 1716, 1087, 2048, 1401, 1405, 1430, 1577, 1294, 1178,
    1587, 1540, 604, 604, 1343, 1141, 1767, 1532, 1612, 1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251,
    1403, 799, 690, 799, 1716, 1024, 1024, 1255, 1300, 1126, 1300, 1260, 721, 1300, 1298, 569, 569, 1186, 569, 1995,
    1298, 1253, 1300, 1300, 842, 1067, 803, 1298, 1212, 1675, 1212, 1212, 1075, 1303, 690, 1303, 1716)


BOLD_WIDTHS = (
    713, 934, 1067, 1716, 1425, 2052, 1786, 627, 936, 936, 1071, 1716, 778, 850, 778, 748, 1425, 1425, 1425, 1425,
    1425, 1425, 1425, 1425, 1425, 1425, 819, 819, 1716, 1716, 1716, 1188, 2048, 1585, 1561, 1503, 1700, 1399, 1399,
    1681, 1714, 762, 762, 1587, 1305, 2038, 1714, 1741, 1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579, 1483,
    1485, 936, 748, 936, 1716, 1024, 1024, 1382, 1466, 1214, 1466, 1389, 891, 1466, 1458, 702, 702, 1362, 702, 2134,
    1458, 1407, 1466, 1466, 1010, 1219, 979, 1458, 1335, 1892, 1321, 1335, 1192, 1458, 748, 1458, 1716)


OTHER_WIDTHS = {KEEP: 713, "\u2026": 2048, "\u2013": 1024, "\u2212": 1716}
ELLIPSIS = "\u2026"


def text_width(content, size, bold=False):
    widths = BOLD_WIDTHS if bold else REGULAR_WIDTHS
    units = 0
    for character in content:
        code = ord(character) - 32
        units += widths[code] if 0 <= code < len(widths) else OTHER_WIDTHS.get(character, 2048)
    return units * size / 2048


def shortened(content, width, size, bold=False):
    """The text, its middle given up for an ellipsis where it is wider than width."""
    if text_width(content, size, bold) <= width:
        return content
    for keep in range(len(content) - 1, 0, -1):
        candidate = content[: (keep + 1) // 2] + ELLIPSIS + content[len(content) - keep // 2:]
        if text_width(candidate, size, bold) <= width:
            return candidate
    return ELLIPSIS


def wrapped(content, width, size, bold=False, rest_width=None):
    """The text as lines that each fit in width (the lines after the first in rest_width),
    broken at spaces; a word too wide for a line of its own is shortened in its middle."""
    lines, current = [], ""
    for word in content.split(" "):
        limit = width if not lines else (rest_width or width)
        candidate = f"{current} {word}" if current else word
        if text_width(candidate, size, bold) <= limit:
            current = candidate
            continue
        if current:
            lines.append(current)
            limit = rest_width or width
        current = shortened(word, limit, size, bold)
    return lines + [current]
