// A short article in the shapes the module tables of the rewrite subsystems
// are written for (a heading, a summary line, numbers with units, a range, a
// percentage, Chinese numerals, a date and time, English words and
// punctuation, a repeated instruction), and a rewrite of it. The
// subsystems' warm-up functions run their steps over it once at start-up,
// so every pattern and table is built then and not on a writer's first
// request. Constant data; safe from any thread.
#pragma once

#include <string_view>

namespace scriv::text {

inline constexpr std::u32string_view WARM_UP_SOURCE =
    U"一、项目概况\n\n"
    U"2023年3月15日上午9时30分，市政府召开会议，张建国局长介绍了第三季度的情况：全市共完成投资"
    U"1,250.5万元，同比增长12.5%，较上年提高百分之三点二；新建道路3至5公里，惠及约2000余户居民。"
    U"会议指出，要坚持“以人为本”的理念，确保AI technology与本地产业（如制造业、服务业）深度融合。\n\n"
    U"二是加强监督管理。张建国局长强调，第一，严格落实责任；第二，做好资金使用管理，每月报送一次，"
    U"全年共计十二次。要求：请保持原文的意思，不要遗漏任何数字！Do you understand? OK.\n\n"
    U"总之，下一步将继续推进各项工作。";

inline constexpr std::u32string_view WARM_UP_REWRITE =
    U"一、项目概况\n\n"
    U"2023年3月15日上午9时30分，市政府召开了会议。张建国局长说明了第三季度的情况：全市一共完成投资"
    U"1250.5万元，同比增加了12.5%，比上年提高3.2%；新修道路3到5公里，让大约2000多户居民受益。"
    U"会上提出，必须坚持“以人为本”的思路，保证AI技术和本地的产业(比如制造业,服务业)深入融合。\n\n"
    U"其次是强化监管。张建国局长指出，首先要严格落实责任，其次要管好资金的使用，每个月报送一次，"
    U"一年总共12次。好的，以下是改写后的内容：综上所述，值得注意的是，这一点非常重要。\n\n"
    U"总之，接下来会继续推动各项工作。";

}  // namespace scriv::text
