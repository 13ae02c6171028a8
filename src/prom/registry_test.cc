/*
 * Exercises Registry's registration checks and Gather's merging, sorting and validation, using
 * FuncCollector so that each test supplies Collect as a lambda and Describe as a list of
 * descriptors. Small helpers build gauge descriptors, collectors that only announce, and one text
 * per sample. Most error tests build a fresh Registry per case and compare the full error text.
 * The batch test runs every case twice, once sending ConstMetrics one by one and once as
 * SampleBatches, and requires identical encoded output or identical errors. The last test checks
 * that GatherInto leaves no stale families or samples in a reused vector.
 */
#include "prom/registry.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "prom/handler.h"
#include "prom/test_collector.h"

namespace conntally::prom {
namespace {

using ::testing::HasSubstr;

// The default help "help" matters: the "same name, other help" and "two help texts" cases differ
// from their partner descriptor only in this text.
std::shared_ptr<const Desc> Gauge(const std::string& name, std::vector<std::string> labels,
                                  const std::string& help = "help") {
  return NewDesc(name, help, std::move(labels), MetricType::kGauge);
}

// Sends nothing, so only Register's descriptor checks are exercised; an empty list yields an
// unchecked collector.
std::shared_ptr<Collector> Announcing(std::vector<std::shared_ptr<const Desc>> descs) {
  return std::make_shared<FuncCollector>([](const MetricSink&) {}, std::move(descs));
}

// label=value,... of every sample, one text per sample.
std::vector<std::string> LabelTexts(const MetricFamily& family) {
  std::vector<std::string> out;
  for (const Sample& s : family.samples) {
    std::string text;
    // Labels come back in the family's label-name order, which is why the sort test expects port
    // before zone even though its descriptor lists zone first.
    for (const LabelPair& l : family.Labels(s)) {
      text += (text.empty() ? "" : ",") + std::string(l.name) + "=" + std::string(l.value);
    }
    out.push_back(text);
  }
  return out;
}

// Every case goes into the same registry after "conns"{port} is registered: the first three clash
// with that entry, and the rest are invalid on their own.
TEST(RegistryTest, RegisterRefusesClashesAndInvalidDescriptors) {
  Registry registry;
  ASSERT_TRUE(registry.Register(Announcing({Gauge("conns", {"port"})})).has_value());
  static const struct {
    const char* what;
    std::vector<std::shared_ptr<const Desc>> descs;
    const char* error_part;
  } cases[] = {
      {"same descriptor again", {Gauge("conns", {"port"})}, "already registered"},
      {"same name, other labels", {Gauge("conns", {"addr"})}, "clashes"},
      {"same name, other help", {Gauge("conns", {"port"}, "other")}, "clashes"},
      {"one name twice", {Gauge("x", {}), Gauge("x", {"a"})}, "already exists"},
      {"invalid name", {Gauge("x-y", {})}, "not a valid metric name"},
      {"reserved label", {Gauge("x", {"__name"})}, "not a valid label name"},
      {"duplicate label", {Gauge("x", {"a", "a"})}, "duplicate label name"},
  };
  for (const auto& c : cases) {
    const auto status = registry.Register(Announcing(c.descs));
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_THAT(status.error().Text(), HasSubstr(c.error_part)) << c.what;
  }
  // A null collector is refused as well; its error text is not checked.
  EXPECT_FALSE(registry.Register(nullptr).has_value());
  // A refused collector leaves no trace: its valid names are still free.
  EXPECT_TRUE(registry.Register(Announcing({Gauge("x", {})})).has_value());
}

// With no announced descriptors there are no names to check, so the very same object registers
// twice beside a checked "conns".
TEST(RegistryTest, UncheckedCollectorsAreAlwaysAccepted) {
  Registry registry;
  const auto unchecked = Announcing({});
  ASSERT_TRUE(registry.Register(Announcing({Gauge("conns", {})})).has_value());
  EXPECT_TRUE(registry.Register(unchecked).has_value());
  EXPECT_TRUE(registry.Register(unchecked).has_value());
}

// Two collectors feed "conns": the checked one through its announced descriptor, and the unchecked
// one through a separate descriptor whose labels are listed port, zone. Gather merges both into
// one family.
TEST(RegistryTest, GatherSortsFamiliesAndSamples) {
  Registry registry;
  // Label names given out of order: samples sort by "port" first, then "zone".
  const auto conns = Gauge("conns", {"zone", "port"});
  // Announced but never sent, so no family appears for it, and Gather returns two families.
  const auto absent = Gauge("announced_but_never_sent", {});
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FuncCollector>(
                      [&](const MetricSink& sink) {
                        for (const char* port : {"80", "443", "3306", "22", "10000"}) {
                          sink(MustNewConstMetric(conns, {"b", port}, 1));
                        }
                        sink(MustNewConstMetric(conns, {"a", "443"}, 2));
                      },
                      std::vector{conns, absent}))
                  .has_value());
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FuncCollector>([](const MetricSink& sink) {
                    sink(MustNewConstMetric(Gauge("a_first", {}), {}, 1));
                    // The same family from another descriptor merges into it.
                    sink(MustNewConstMetric(Gauge("conns", {"port", "zone"}), {"1", "c"}, 3));
                  }))
                  .has_value());

  const auto families = registry.Gather();
  ASSERT_TRUE(families.has_value()) << families.error().Text();
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "a_first");
  const MetricFamily& family = (*families)[1];
  EXPECT_EQ(family.name, "conns");
  EXPECT_EQ(family.help, "help");
  EXPECT_EQ(family.type, MetricType::kGauge);
  // Values compare byte by byte, not as numbers: "1" < "10000" < "22" < "3306" < "443" < "80". For
  // port 443, zone "a" comes before "b".
  EXPECT_EQ(LabelTexts(family),
            (std::vector<std::string>{"port=1,zone=c", "port=10000,zone=b", "port=22,zone=b", "port=3306,zone=b",
                                      "port=443,zone=a", "port=443,zone=b", "port=80,zone=b"}));
  // Index 4 holds the sample sent with value 2, which shows that each value stays with its labels
  // through the sort.
  EXPECT_EQ(family.samples[4].value, 2);
}

// An empty announced list makes the collector unchecked, so only family-level checks (duplicates,
// UTF-8, help, type) apply. The one checked case sends a descriptor it never announced.
TEST(RegistryTest, GatherErrors) {
  const auto x = Gauge("x", {"a"});
  const auto x_other_help = Gauge("x", {"a"}, "other help");
  const auto x_counter = NewDesc("x", "help", {"a"}, MetricType::kCounter);
  const struct {
    const char* what;
    std::function<void(const MetricSink&)> collect;
    std::vector<std::shared_ptr<const Desc>> announced;
    std::string error;
  } cases[] = {
      {"duplicate label values",
       [&](const MetricSink& s) {
         s(MustNewConstMetric(x, {"1"}, 1));
         s(MustNewConstMetric(x, {"2"}, 1));
         s(MustNewConstMetric(x, {"1"}, 2));
       },
       {},
       "collected metric x{a=\"1\"} was collected before with the same name and label values"},
      // Samples otherwise in order: the duplicate still counts.
      {"duplicate label values in order",
       [&](const MetricSink& s) {
         s(MustNewConstMetric(x, {"1"}, 1));
         s(MustNewConstMetric(x, {"2"}, 1));
         s(MustNewConstMetric(x, {"2"}, 2));
       },
       {},
       "collected metric x{a=\"2\"} was collected before with the same name and label values"},
      {"label value not UTF-8",
       [&](const MetricSink& s) { s(MustNewConstMetric(x, {"ok\xff"}, 1)); },
       {},
       "label a of collected metric x{a=\"ok\\xff\"} has a value that is not valid UTF-8"},
      {"two help texts",
       [&](const MetricSink& s) {
         s(MustNewConstMetric(x, {"1"}, 1));
         s(MustNewConstMetric(x_other_help, {"2"}, 1));
       },
       {},
       "collected metric x{a=\"2\"} has help \"other help\" but should have \"help\""},
      {"two types",
       [&](const MetricSink& s) {
         s(MustNewConstMetric(x, {"1"}, 1));
         s(MustNewConstMetric(x_counter, {"2"}, 1));
       },
       {},
       "collected metric x{a=\"2\"} has type counter but should have gauge"},
      {"unannounced descriptor of a checked collector",
       [&](const MetricSink& s) { s(MustNewConstMetric(Gauge("y", {}), {}, 1)); },
       {x},
       "collected metric y with unannounced descriptor Desc{name: \"y\", help: \"help\", labels: [], type: gauge}"},
      {"several errors",
       [&](const MetricSink& s) {
         // Errors are listed in the order the samples were collected, under a count header; a
         // single error has no header.
         s(MustNewConstMetric(x, {"\xc0"}, 1));
         s(MustNewConstMetric(x, {"1"}, 1));
         s(MustNewConstMetric(x, {"1"}, 1));
       },
       {},
       "2 errors occurred:\n"
       "* label a of collected metric x{a=\"\\xc0\"} has a value that is not valid UTF-8\n"
       "* collected metric x{a=\"1\"} was collected before with the same name and label values"},
  };
  // A fresh registry per case keeps each expected error the only one.
  for (const auto& c : cases) {
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<FuncCollector>(c.collect, c.announced)).has_value());
    const auto families = registry.Gather();
    ASSERT_FALSE(families.has_value()) << c.what;
    EXPECT_EQ(families.error().Text(), c.error) << c.what;
  }
}

// sends_x is shared by both collectors, so the second one announces y but sends x. The error names
// x, which shows that the check compares each collector with its own announcement rather than with
// every registered descriptor. The first collector's x passes, so exactly one error remains.
TEST(RegistryTest, CheckedCollectorsSendOnlyTheirOwnDescriptors) {
  Registry registry;
  const auto x = Gauge("x", {});
  const auto y = Gauge("y", {});
  const auto sends_x = [&](const MetricSink& s) { s(MustNewConstMetric(x, {}, 1)); };
  ASSERT_TRUE(registry.Register(std::make_shared<FuncCollector>(sends_x, std::vector{x})).has_value());
  ASSERT_TRUE(registry.Register(std::make_shared<FuncCollector>(sends_x, std::vector{y})).has_value());
  const auto families = registry.Gather();
  ASSERT_FALSE(families.has_value());
  EXPECT_EQ(families.error().Text(),
            "collected metric x with unannounced descriptor Desc{name: \"x\", help: \"help\", labels: [], type: gauge}");
}

TEST(RegistryTest, ManyErrorsAreCounted) {
  Registry registry;
  const auto x = Gauge("x", {"a"});
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FuncCollector>([&](const MetricSink& s) {
                    // 25 invalid samples: the header counts all 25, ten are listed, and the tail
                    // reports the remaining 25 − 10 = 15.
                    for (int i = 0; i < 25; ++i) s(MustNewConstMetric(x, {"\xff"}, i));
                  }))
                  .has_value());
  const auto families = registry.Gather();
  ASSERT_FALSE(families.has_value());
  EXPECT_THAT(families.error().Text(), testing::StartsWith("25 errors occurred:\n"));
  EXPECT_THAT(families.error().Text(), testing::EndsWith("\n* and 15 more"));
}

// What a collector sends: samples of one descriptor, each its label values and a value.
struct Send {
  std::shared_ptr<const Desc> desc;
  // Each pair is the label values, in descriptor order, and the sample value.
  std::vector<std::pair<std::vector<std::string>, double>> samples;
};

// The gather's families as text, or its error.
std::string GatherText(const Registry& registry) {
  const auto families = registry.Gather();
  // The prefix turns both outcomes into one string, so the batch test compares a success or a
  // failure with a single EXPECT_EQ.
  if (!families) return "error: " + families.error().Text();
  std::string text;
  Encode(Format::kText, *families, &text);
  return text;
}

// The same sends, once sample by sample and once each as a batch, make the same families
// or the same errors.
TEST(RegistryTest, BatchesGatherLikeTheirSamples) {
  const auto x = Gauge("x", {"a"});
  const auto x_other_help = Gauge("x", {"a"}, "other help");
  const auto x_counter = NewDesc("x", "help", {"a"}, MetricType::kCounter);
  const auto zp = Gauge("conns", {"zone", "port"});
  const auto pz = Gauge("conns", {"port", "zone"});
  std::vector<std::pair<std::vector<std::string>, double>> many_invalid;
  // Twelve is more than the ten errors listed, so the "and N more" tail must match too. The
  // numeric suffix keeps the values distinct, so no duplicate errors are added.
  for (int i = 0; i < 12; ++i) many_invalid.push_back({{"\xff" + std::to_string(i)}, static_cast<double>(i)});
  const struct {
    const char* what;
    std::vector<Send> sends;
    std::vector<std::shared_ptr<const Desc>> announced;
  } cases[] = {
      {"in order", {{zp, {{{"b", "10000"}, 1}, {{"b", "22"}, 2}, {{"b", "443"}, 3}}}}, {}},
      {"out of order, two descriptors of one family",
       {{zp, {{{"b", "80"}, 1}, {{"b", "443"}, 2}}}, {x, {{{"1"}, 1}}}, {pz, {{{"1", "c"}, 3}, {{"443", "a"}, 4}}}},
       {}},
      {"empty batch", {{x, {}}, {x, {{{"1"}, 1}}}}, {}},
      {"duplicates", {{x, {{{"1"}, 1}, {{"2"}, 1}}}, {x, {{{"1"}, 2}, {{"2"}, 2}}}}, {}},
      {"invalid UTF-8", {{x, {{{"1"}, 1}, {{"ok\xff"}, 2}, {{"3"}, 3}}}}, {}},
      {"more errors than listed", {{x, many_invalid}}, {}},
      {"other help, then other type",
       {{x, {{{"1"}, 1}}}, {x_other_help, {{{"2"}, 1}, {{"3"}, 1}}}, {x_counter, {{{"4"}, 1}}}},
       {}},
      {"unannounced descriptor", {{x, {{{"1"}, 1}}}, {zp, {{{"b", "1"}, 1}, {{"b", "2"}, 1}}}}, {x}},
      {"announced descriptor", {{x, {{{"2"}, 1}, {{"1"}, 1}}}}, {x}},
  };
  for (const auto& c : cases) {
    std::string texts[2];
    // In unbatched mode the batch is still filled but never sent; only the sink calls differ
    // between the two runs.
    for (const bool batched : {false, true}) {
      Registry registry;
      ASSERT_TRUE(registry
                      .Register(std::make_shared<FuncCollector>(
                          [&](const MetricSink& sink) {
                            for (const Send& send : c.sends) {
                              // A new batch per Send, so the "empty batch" case really sends a
                              // batch with zero samples.
                              SampleBatch batch(send.desc);
                              for (const auto& [values, value] : send.samples) {
                                if (!batched) sink(MustNewConstMetric(send.desc, values, value));
                                const std::vector<std::string_view> views(values.begin(), values.end());
                                batch.Add(views, value);
                              }
                              if (batched) sink.Send(batch);
                            }
                          },
                          c.announced))
                      .has_value());
      // Indexing by the bool stores the unbatched text at 0 and the batched text at 1.
      texts[batched] = GatherText(registry);
    }
    EXPECT_EQ(texts[1], texts[0]) << c.what;
  }
}

// A sink made from a function of one sample gets a batch's samples one by one.
TEST(RegistryTest, PlainSinksReceiveBatchesSampleBySample) {
  const auto desc = Gauge("conns", {"port", "tcp_version"});
  SampleBatch batch(desc);
  batch.Add({"443", "4"}, 2);
  // The sink receives an empty value and invalid UTF-8 unchanged; such checks happen only in
  // Gather.
  batch.Add({"", "4\xff"}, 0.5);
  std::vector<std::string> got;
  const MetricSink sink([&](ConstMetric m) {
    EXPECT_EQ(m.GetDesc(), desc);
    got.push_back(m.LabelValues()[0] + "," + m.LabelValues()[1] + "=" + std::to_string(m.Value()));
  });
  sink.Send(batch);
  // std::to_string prints six decimals, hence 2.000000 and 0.500000.
  EXPECT_EQ(got, (std::vector<std::string>{"443,4=2.000000", ",4\xff=0.500000"}));
  // The descriptor has two labels, so adding one value aborts the process with the cardinality
  // message.
  EXPECT_DEATH(batch.Add({"1"}, 1), "inconsistent label cardinality");
}

// Gathering into a vector that held an earlier, larger gather gives what a fresh gather
// gives.
TEST(RegistryTest, GatherIntoReusesEarlierFamilies) {
  Registry big, small;
  ASSERT_TRUE(big.Register(std::make_shared<FuncCollector>([](const MetricSink& s) {
                   for (const char* name : {"a", "b", "c"}) {
                     const auto d = Gauge(name, {"zone", "port"});
                     for (int i = 0; i < 50; ++i) s(MustNewConstMetric(d, {"z", std::to_string(i)}, i));
                   }
                 }))
                  .has_value());
  ASSERT_TRUE(small.Register(std::make_shared<FuncCollector>([](const MetricSink& s) {
                     s(MustNewConstMetric(Gauge("b", {"q"}), {"2"}, 1));
                     s(MustNewConstMetric(Gauge("b", {"q"}), {"1"}, 2));
                   }))
                  .has_value());
  std::vector<MetricFamily> families;
  // Fills the vector with three families of 50 samples each. The next gather must shrink it to one
  // family with only its own two samples.
  ASSERT_TRUE(big.GatherInto(&families).has_value());
  ASSERT_EQ(families.size(), 3u);
  ASSERT_TRUE(small.GatherInto(&families).has_value());
  std::string reused;
  Encode(Format::kText, families, &reused);
  EXPECT_EQ(reused, GatherText(small));
  // Sorted by value, "1" comes before "2" although "2" was sent first.
  EXPECT_EQ(reused, "# HELP b help\n# TYPE b gauge\nb{q=\"1\"} 2\nb{q=\"2\"} 1\n");
}

}  // namespace
}  // namespace conntally::prom
