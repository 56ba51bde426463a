// The bundle as a host discovers it: lilv reads LV2_PATH, which the test
// environment points at the build tree, and instantiates the plugin.

#include "published.h"
#include "random_cases.h"
#include "reference.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

using namespace span_map_test;

namespace {

// Checks the plugin's Turtle metadata through lilv, then runs the code that this metadata leads
// to. The suite builds one lilv world and looks the plugin up by URI once; the tests share both.
// Most tests query ports, features, groups or project data, and the last two instantiate the
// plugin and compare its output with a reference or with fixed values. Tables are indexed by port
// number, so their order must match the Turtle. Nodes and collections returned as non-const are
// freed by the caller, while const ones belong to the object they came from.
const char* const symbols[] = {"in_min", "in_max", "out_min", "out_max", "input", "output"};
constexpr uint32_t port_count = 6;
// The output has the last index, so loops that stop at p + 1 < port_count visit ports 0 to 4, the
// inputs.
constexpr uint32_t output_port = 5;

// World and plugin are static so that discovery runs once for the suite instead of once per test.
class Bundle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world_ = lilv_world_new();
        // Loading must come before the lookup, since the plugin list holds just what the world has
        // read so far.
        lilv_world_load_all(world_);
        LilvNode* uri = lilv_new_uri(world_, published_uri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        // The URI node serves only the lookup. The plugin found belongs to the world, so it has no
        // free call of its own and plugin_ must not be used after TearDownTestSuite.
        lilv_node_free(uri);
    }
    static void TearDownTestSuite() { lilv_world_free(world_); }

    // A fatal failure in SetUp keeps the test body from running, so the tests can use plugin_
    // without checking it for null.
    void SetUp() override { ASSERT_NE(plugin_, nullptr) << "not found on LV2_PATH=" << std::getenv("LV2_PATH"); }

    const LilvPort* port(uint32_t index) const { return lilv_plugin_get_port_by_index(plugin_, index); }

    bool port_is(uint32_t index, const char* class_uri) const
    {
        LilvNode* cls = lilv_new_uri(world_, class_uri);
        const bool is = lilv_port_is_a(plugin_, port(index), cls);
        lilv_node_free(cls);
        return is;
    }

    std::vector<float> defaults() const
    {
        std::vector<float> values(port_count - 1);
        for (uint32_t p = 0; p + 1 < port_count; ++p) {
            LilvNode* def = nullptr;
            lilv_port_get_range(plugin_, port(p), &def, nullptr, nullptr);
            // A missing default becomes NaN, which compares unequal to every number and so cannot
            // pass for a published default.
            values[p] = def ? lilv_node_as_float(def) : std::nanf("");
            lilv_node_free(def);
        }
        return values;
    }

    // The one value of subject's predicate, as a string; empty if it has
    // none or several.
    std::string value(const LilvNode* subject, const char* predicate) const
    {
        LilvNode* pred = lilv_new_uri(world_, predicate);
        LilvNodes* values = lilv_world_find_nodes(world_, subject, pred, nullptr);
        std::string text;
        if (lilv_nodes_size(values) == 1) {
            // The first node belongs to the collection, so its text is copied into the string
            // before the collection is freed. For a URI node the text is the URI itself, which
            // lets callers compare types as well as names.
            text = lilv_node_as_string(lilv_nodes_get_first(values));
        }
        lilv_nodes_free(values);
        lilv_node_free(pred);
        return text;
    }

    static LilvWorld* world_;
    static const LilvPlugin* plugin_;
};

LilvWorld* Bundle::world_ = nullptr;
const LilvPlugin* Bundle::plugin_ = nullptr;

} // namespace

TEST_F(Bundle, FoundInBuildTree)
{
    const std::string bundle = lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin_));
    EXPECT_NE(bundle.find("/lv2/span_map.lv2/"), std::string::npos) << bundle;
    LilvNode* name = lilv_plugin_get_name(plugin_);
    ASSERT_NE(name, nullptr);
    EXPECT_STRNE(lilv_node_as_string(name), "");
    lilv_node_free(name);
    LilvNode* type = lilv_new_uri(world_, LILV_NS_RDF "type");
    LilvNode* utility = lilv_new_uri(world_, LV2_CORE__UtilityPlugin);
    LilvNodes* types = lilv_plugin_get_value(plugin_, type);
    // A plugin may have several rdf:type values, so the test asks whether the utility class is
    // among them, not whether it is the only one.
    EXPECT_TRUE(lilv_nodes_contains(types, utility));
    lilv_nodes_free(types);
    lilv_node_free(utility);
    lilv_node_free(type);
    LilvNode* author = lilv_plugin_get_author_name(plugin_);
    ASSERT_NE(author, nullptr);
    EXPECT_STRNE(lilv_node_as_string(author), "");
    lilv_node_free(author);
    EXPECT_TRUE(lilv_plugin_verify(plugin_));
}

TEST_F(Bundle, SixCvPorts)
{
    // Fatal, because the loop below indexes symbols by port number and needs exactly six ports.
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin_), port_count);
    for (uint32_t p = 0; p < port_count; ++p) {
        ASSERT_NE(port(p), nullptr);
        EXPECT_EQ(lilv_port_get_index(plugin_, port(p)), p);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin_, port(p))), symbols[p]);
        EXPECT_TRUE(port_is(p, LV2_CORE__CVPort)) << p;
        EXPECT_FALSE(port_is(p, LV2_CORE__ControlPort)) << p;
        // Together with the next check this gives each port exactly one direction: port 4 must be
        // an input and not an output, port 5 the reverse.
        EXPECT_EQ(port_is(p, LV2_CORE__InputPort), p != output_port) << p;
        EXPECT_EQ(port_is(p, LV2_CORE__OutputPort), p == output_port) << p;
        LilvNode* name = lilv_port_get_name(plugin_, port(p));
        EXPECT_NE(name, nullptr) << p;
        lilv_node_free(name);
    }
}

TEST_F(Bundle, InputsHaveRangesAroundDefaults)
{
    for (uint32_t p = 0; p + 1 < port_count; ++p) {
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin_, port(p), &def, &min, &max);
        // All three nodes must exist before their values are read below, so a missing one ends the
        // test here.
        ASSERT_TRUE(def && min && max) << symbols[p];
        EXPECT_LE(lilv_node_as_float(min), lilv_node_as_float(def)) << symbols[p];
        EXPECT_LE(lilv_node_as_float(def), lilv_node_as_float(max)) << symbols[p];
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
    }
    // Vector equality compares length and then each value without tolerance, so the Turtle must
    // give exactly the published floats, in port order.
    EXPECT_EQ(defaults(), std::vector<float>(std::begin(published_defaults), std::end(published_defaults)));
}

TEST_F(Bundle, RealTimeCapableAndNeedsNoFeature)
{
    LilvNodes* required = lilv_plugin_get_required_features(plugin_);
    // With no required feature, the tests below can instantiate with a null feature list.
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(required);
    LilvNode* hard_rt = lilv_new_uri(world_, LV2_CORE__hardRTCapable);
    LilvNodes* optional = lilv_plugin_get_optional_features(plugin_);
    EXPECT_TRUE(lilv_nodes_contains(optional, hard_rt));
    lilv_nodes_free(optional);
    lilv_node_free(hard_rt);
    LilvNode* broken = lilv_new_uri(world_, LV2_CORE__inPlaceBroken);
    // The lookup covers required and optional features alike. Declaring inPlaceBroken would forbid
    // hosts to use one buffer for an input and the output.
    EXPECT_FALSE(lilv_plugin_has_feature(plugin_, broken));
    lilv_node_free(broken);
}

// What hosts show and rely on beyond the ports themselves: a host may leave
// any input unconnected, but must connect the output.
TEST_F(Bundle, ProjectGroupsAndOptionalInputs)
{
    LilvNode* optional = lilv_new_uri(world_, LV2_CORE__connectionOptional);
    LilvNode* group_pred = lilv_new_uri(world_, "http://lv2plug.in/ns/ext/port-groups#group");
    const char* const groups[port_count] = {"input_range", "input_range", "output_range",
                                            "output_range", "", ""};
    for (uint32_t p = 0; p < port_count; ++p) {
        EXPECT_EQ(lilv_port_has_property(plugin_, port(p), optional), p != output_port) << symbols[p];
        LilvNodes* group = lilv_port_get_value(plugin_, port(p), group_pred);
        const std::string symbol = lilv_nodes_size(group) == 1
            ? value(lilv_nodes_get_first(group), LV2_CORE__symbol) : "";
        EXPECT_EQ(symbol, groups[p]) << symbols[p];
        if (!symbol.empty()) {
            const LilvNode* g = lilv_nodes_get_first(group);
            EXPECT_EQ(value(g, LV2_CORE__name), symbol == "input_range" ? "Input range" : "Output range");
            // Both groups are of the input kind, because out_min and out_max are themselves input
            // ports although they describe the output range.
            EXPECT_EQ(value(g, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"),
                      "http://lv2plug.in/ns/ext/port-groups#InputGroup");
        }
        // Freed only now because g points into this collection.
        lilv_nodes_free(group);
    }
    LilvNode* def = nullptr;
    lilv_port_get_range(plugin_, port(output_port), &def, nullptr, nullptr);
    EXPECT_EQ(def, nullptr) << "a default on the output means nothing";
    lilv_node_free(def);
    lilv_node_free(group_pred);
    lilv_node_free(optional);

    LilvNode* project = lilv_plugin_get_project(plugin_);
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(value(project, "http://usefulinc.com/ns/doap#name"), "Span Map");
    EXPECT_FALSE(value(lilv_plugin_get_uri(plugin_), "http://usefulinc.com/ns/doap#shortdesc").empty());
    lilv_node_free(project);
}

TEST_F(Bundle, VersionIsARelease)
{
    LilvNode* minor_pred = lilv_new_uri(world_, LV2_CORE__minorVersion);
    LilvNodes* minor = lilv_plugin_get_value(plugin_, minor_pred);
    ASSERT_EQ(lilv_nodes_size(minor), 1u);
    const int value = lilv_node_as_int(lilv_nodes_get_first(minor));
    EXPECT_GT(value, 0);
    // By LV2 convention an odd minor version marks a development state and zero a pre-release, so
    // 2 passes while 0 and 3 fail.
    EXPECT_EQ(value % 2, 0);
    lilv_nodes_free(minor);
    lilv_node_free(minor_pred);
}

// Every combination of unconnected inputs, over a block longer than any
// internal step: an unconnected input reads as the default the Turtle gives.
TEST_F(Bundle, UnconnectedInputsReadAsTheirDefaults)
{
    // Taken from the Turtle, not from the plugin, so the comparison below ties the defaults the
    // code uses to those that hosts display.
    const std::vector<float> def = defaults();
    constexpr uint32_t n = 1000;
    Rng rng(99);
    std::vector<std::vector<float>> in(port_count - 1, std::vector<float>(n));
    for (auto& buffer : in) {
        for (float& x : buffer) {
            x = random_float(rng);
        }
    }
    LilvInstance* instance = lilv_plugin_instantiate(plugin_, 44100.0, nullptr);
    ASSERT_NE(instance, nullptr);
    std::vector<float> out(n);
    // Five inputs give 2^5 = 32 masks, where bit p set leaves input p unconnected. Mask 5, binary
    // 00101, disconnects in_min and out_min.
    for (uint32_t mask = 0; mask < 32; ++mask) {
        for (uint32_t p = 0; p + 1 < port_count; ++p) {
            // One instance serves all masks, so each input is connected again every time. Going
            // from mask 1 to mask 2 reconnects port 0 and disconnects port 1, which also shows
            // that null undoes an earlier connection.
            lilv_instance_connect_port(instance, p, (mask >> p & 1) ? nullptr : in[p].data());
        }
        lilv_instance_connect_port(instance, output_port, out.data());
        lilv_instance_run(instance, n);
        for (uint32_t i = 0; i < n; ++i) {
            float v[port_count - 1];
            for (uint32_t p = 0; p + 1 < port_count; ++p) {
                // Rebuilds the five values the plugin should have seen for this sample, with the
                // default in place of each unconnected input.
                v[p] = (mask >> p & 1) ? def[p] : in[p][i];
            }
            const float expected = reference_map(v[0], v[1], v[2], v[3], v[4]);
            ASSERT_TRUE(same_result(expected, out[i])) << "mask " << mask << ", index " << i;
        }
    }
    lilv_instance_free(instance);
}

TEST_F(Bundle, RunsThroughLilv)
{
    LilvInstance* instance = lilv_plugin_instantiate(plugin_, 48000.0, nullptr);
    ASSERT_NE(instance, nullptr);
    // Each column is one sample. The third computes 1 / 3 * 10 + 0, where dividing first gives
    // 0x40555556; the fourth has a reversed input range, (0.25 - 1) / (0 - 1) = 0.75.
    float in_min[4] = {0, 0, 0, 1}, in_max[4] = {1, 3, 3, 0}, out_min[4] = {-1, -1, 0, 0},
          out_max[4] = {1, 2, 10, 1}, input[4] = {0.25f, 1, 1, 0.25f}, output[4];
    // The position in this array is the port index passed to connect_port, so the order must
    // follow symbols.
    float* buffers[] = {in_min, in_max, out_min, out_max, input, output};
    for (uint32_t p = 0; p < port_count; ++p) {
        lilv_instance_connect_port(instance, p, buffers[p]);
    }
    lilv_instance_run(instance, 4);
    EXPECT_EQ(bits(output[0]), bits(-0.5f));
    // Comparing bits demands +0: 1 / 3 * 3 - 1 must come out as exactly zero, and -0 would fail
    // although it equals 0 as a float.
    EXPECT_EQ(bits(output[1]), 0u);
    EXPECT_EQ(bits(output[2]), 0x40555556u);
    EXPECT_EQ(bits(output[3]), bits(0.75f));
    lilv_instance_free(instance);
}
