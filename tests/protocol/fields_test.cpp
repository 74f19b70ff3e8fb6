// The field tables (protocol/fields.h) against the schema as libprotobuf
// compiled it (tests/proto/insole.proto): a wrong number, name, kind,
// sub-message or enumeration name in a table row, or a row missing, fails
// here by name. A member swapped between two rows of the same kind is the
// differential test's to find (it goes through the generated accessors).
#include "protocol/fields.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "insole.pb.h"
#include "protocol/json.h"

namespace zvis::proto {
namespace {

namespace pb = zvis::testpb;
using google::protobuf::FieldDescriptor;
using schema::Fields;
using schema::FieldType;
using schema::for_each_field;
using schema::kField;

template <class Ours, class Theirs>
struct Pair {
    using ours = Ours;
    using theirs = Theirs;
};

using AllMessages =
    std::tuple<Pair<DeviceInfo, pb::DeviceInfo>, Pair<RuntimeInfo, pb::RuntimeInfo>, Pair<BatteryData, pb::BatteryData>,
               Pair<ImuOffset, pb::ImuOffset>, Pair<ImuConfig, pb::ImuConfig>, Pair<PressureConfig, pb::PressureConfig>,
               Pair<ShearOffset, pb::ShearOffset>, Pair<ShearConfig, pb::ShearConfig>,
               Pair<SensorConfig, pb::SensorConfig>, Pair<DeviceStatus, pb::DeviceStatus>,
               Pair<FactoryConfig, pb::FactoryConfig>, Pair<ImuData, pb::ImuData>, Pair<PressureData, pb::PressureData>,
               Pair<ShearData, pb::ShearData>, Pair<SensorData, pb::SensorData>, Pair<DeviceEvent, pb::DeviceEvent>,
               Pair<OtaResp, pb::OtaResp>, Pair<StreamControl, pb::StreamControl>, Pair<OtaCmd, pb::OtaCmd>,
               Pair<OtaData, pb::OtaData>, Pair<InsoleResp, pb::InsoleResp>, Pair<InsoleReq, pb::InsoleReq>>;

// The schema type a member of type T with the given enumeration names stands for.
template <class T>
FieldDescriptor::Type schema_type(bool has_names) {
    if constexpr (std::is_same_v<T, uint32_t>) return FieldDescriptor::TYPE_UINT32;
    if constexpr (std::is_same_v<T, uint64_t>) return FieldDescriptor::TYPE_UINT64;
    if constexpr (std::is_same_v<T, int32_t>)
        return has_names ? FieldDescriptor::TYPE_ENUM : FieldDescriptor::TYPE_INT32;
    if constexpr (std::is_same_v<T, bool>) return FieldDescriptor::TYPE_BOOL;
    if constexpr (std::is_same_v<T, float>) return FieldDescriptor::TYPE_FLOAT;
    if constexpr (std::is_same_v<T, std::string>) return FieldDescriptor::TYPE_STRING;
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return FieldDescriptor::TYPE_BYTES;
    if constexpr (std::is_same_v<T, schema::Packed>) return FieldDescriptor::TYPE_INT32;
    return FieldDescriptor::TYPE_MESSAGE;
}

template <class M, class P>
void expect_table_matches_schema() {
    const auto* d = P::descriptor();
    SCOPED_TRACE(d->name());
    EXPECT_EQ(Fields<M>::name, d->name());
    EXPECT_EQ(schema::kCount<M>, static_cast<size_t>(d->field_count()));
    uint32_t previous = 0;
    for_each_field<M>([&](auto i) {
        constexpr auto& f = kField<M, i>;
        using T = FieldType<M, i>;
        SCOPED_TRACE(f.name);
        EXPECT_GT(f.number, previous) << "rows in field number order (the order fields are written in)";
        previous = f.number;
        const FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(f.number));
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(f.name, fd->name());
        EXPECT_EQ(f.json.view(), fd->json_name());
        EXPECT_EQ(schema_type<T>(!f.names.empty()), fd->type());
        EXPECT_EQ((std::is_same_v<T, schema::Packed>), fd->is_repeated());
        if constexpr (schema::kIsMessage<T>) {
            using Sub = typename T::value_type;
            EXPECT_EQ(Fields<Sub>::name, fd->message_type()->name());
        }
        if (fd->type() == FieldDescriptor::TYPE_ENUM) {
            // Every named value 1..N of the enumeration, and no more.
            int top = 0;
            for (int k = 0; k < fd->enum_type()->value_count(); ++k)
                top = std::max(top, fd->enum_type()->value(k)->number());
            ASSERT_EQ(f.names.size(), static_cast<size_t>(top));
            for (int v = 1; v <= top; ++v) {
                const auto* value = fd->enum_type()->FindValueByNumber(v);
                EXPECT_EQ(schema::enum_name(v, f.names), value ? value->name() : "") << v;
            }
        }
    });
}

TEST(FieldTables, MatchTheSchema) {
    std::apply(
        [](auto... pairs) {
            (expect_table_matches_schema<typename decltype(pairs)::ours, typename decltype(pairs)::theirs>(), ...);
        },
        AllMessages{});
}

// ---- JSON against libprotobuf's JSON reader --------------------------------------

// Random values in every field of m and of its sub-messages (each present
// with a probability); enumerations get named values, floats finite ones.
template <class M>
void fill(M& m, std::mt19937_64& rng) {
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    for_each_field<M>([&](auto i) {
        constexpr auto& f = kField<M, i>;
        using T = FieldType<M, i>;
        T& v = m.*f.member;
        if (pick(0, 4) == 0) return;  // some fields keep their default
        if constexpr (!f.names.empty()) {
            do v = static_cast<int32_t>(pick(1, static_cast<int64_t>(f.names.size())));
            while (schema::enum_name(v, f.names).empty());
        } else if constexpr (std::is_same_v<T, bool>) {
            v = true;
        } else if constexpr (std::is_same_v<T, float>) {
            v = static_cast<float>(pick(-100000, 100000)) / 64.0f;
        } else if constexpr (std::is_integral_v<T>) {
            v = static_cast<T>(pick(INT32_MIN, INT32_MAX)) * (std::is_same_v<T, uint64_t> ? 977 : 1);
        } else if constexpr (std::is_same_v<T, std::string>) {
            static const char* const kTexts[] = {"a", "sn-42", "\"\\\n\x01", "\xC3\xA9 z"};
            v = kTexts[pick(0, 3)];
        } else if constexpr (std::is_same_v<T, schema::Packed>) {
            for (int64_t n = pick(0, 5); n > 0; --n) v.push_back(static_cast<int32_t>(pick(INT32_MIN, INT32_MAX)));
        } else if constexpr (schema::kIsMessage<T>) {
            fill(v.emplace(), rng);
        }
    });
}

// Our text, read by libprotobuf's JSON parser, gives the message that
// libprotobuf reads from our encoding: keys, enumeration names, number and
// string forms and nesting all agree with the schema.
TEST(FieldTables, JsonReadsBackThroughLibprotobuf) {
    std::mt19937_64 rng(0x15'0E50Cull);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        InsoleResp m;
        fill(m, rng);
        const std::vector<uint8_t> bytes = encode(m);
        pb::InsoleResp from_bytes;
        ASSERT_TRUE(from_bytes.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));

        auto text = to_json(m);
        ASSERT_TRUE(text) << text.error().message;
        pb::InsoleResp from_json;
        const auto status = google::protobuf::util::JsonStringToMessage(text.value(), &from_json);
        ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << text.value();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_bytes, from_json)) << text.value();
    }
}

}  // namespace
}  // namespace zvis::proto
