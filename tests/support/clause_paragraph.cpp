/*
 * Builds a long paragraph whose only full stop is at its end, from a fixed table of clauses.
 */
#include "support/clause_paragraph.h"

namespace scriv::testing {

const std::array<const char*, 20> TWENTY_CLAUSES = {
    "东边的小河两岸种满了垂柳和桃树", "西边的山坡上开着一大片野花", "南面广场中间新修了喷泉水池",
    "北面老街两旁重新铺好了青石板", "城中心的商场每逢周末人来人往", "学校门口的早点铺排起了长队",
    "菜市场里的蔬菜水果看着很新鲜", "公交站旁边多出几排共享单车", "图书馆二楼自习室常常座无虚席",
    "体育馆外面有年轻人在练习滑板", "医院附近那家药店通宵营业", "河对岸工地上的塔吊转个不停",
    "火车站前的出租车排成了长龙", "夜市里烧烤摊飘出阵阵香味", "老城墙下面有人拉着二胡唱戏",
    "湖边步道上跑步的人络绎不绝", "新开的博物馆门口挂着大红灯笼", "社区花园里孩子们追着蝴蝶跑",
    "江边码头停着几条观光游船", "山顶的观景台能望见整座城市"};

std::string twenty_clause_paragraph() {
  std::string out;
  // The last clause is told by its index: twenty clauses get nineteen "，" and then one "。".
  for (std::size_t i = 0; i < TWENTY_CLAUSES.size(); ++i)
    out += std::string(TWENTY_CLAUSES[i]) + (i + 1 < TWENTY_CLAUSES.size() ? "，" : "。");
  return out;
}

}  // namespace scriv::testing
