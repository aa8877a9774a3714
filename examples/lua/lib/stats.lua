-- Counting and summarising lists of values.
local stats = {}

-- Each distinct value with its count, the most frequent first, ties in alphabetical order.
function stats.frequencies(values)
  local counts = {}
  for _, value in ipairs(values) do
    counts[value] = (counts[value] or 0) + 1
  end
  local ranked = {}
  for value, count in pairs(counts) do
    ranked[#ranked + 1] = { value = value, count = count }
  end
  table.sort(ranked, function(a, b)
    if a.count ~= b.count then
      return a.count > b.count
    end
    return a.value < b.value
  end)
  return ranked
end

function stats.mean(numbers)
  local sum = 0
  for _, n in ipairs(numbers) do
    sum = sum + n
  end
  return #numbers > 0 and sum / #numbers or 0
end

function stats.median(numbers)
  if #numbers == 0 then
    return 0
  end
  local sorted = table.move(numbers, 1, #numbers, 1, {})
  table.sort(sorted)
  local middle = #sorted // 2
  if #sorted % 2 == 1 then
    return sorted[middle + 1]
  end
  return (sorted[middle] + sorted[middle + 1]) / 2
end

return stats
