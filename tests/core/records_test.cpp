/*
 * Checks the records that pass through the HTTP interface and the runner layer: request bodies,
 * check results, job views and the contract with a runner. Most tests read JSON into a record, or
 * build one by hand, and compare it with a literal text or an expected record. ReadRequestBody
 * ignores the letter case of member names, while plain json::FromJson matches them exactly. A
 * recurring point is that a list missing from the text may read as null although the same record
 * built in code starts with an empty one. Upload and credential names are checked against their
 * length and character rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/api_bodies.h"
#include "core/check_results.h"
#include "core/job_records.h"
#include "core/job_view.h"
#include "core/runner.h"
#include "core/skills.h"

namespace wf {
namespace {

// An empty object and a default-built request must be equal, so the defaults live in one place.
// AutoFix is the switch that starts as true; a body has to turn it off explicitly.
TEST(JobRequestBody, EmptyBodyGivesTheEmptyRequest) {
  JobRequest empty;
  EXPECT_EQ(empty.Inputs, StringMap{});
  EXPECT_EQ(empty.Attachments, std::vector<std::string>{});
  EXPECT_TRUE(empty.AutoFix);
  EXPECT_FALSE(empty.ConfirmFullAccess);
  EXPECT_FALSE(empty.AcceptCost);
  EXPECT_EQ(ReadRequestBody<JobRequest>("{}"), empty);
  // The body null is valid JSON but gives no request, so callers have to handle an empty result as
  // well as an exception.
  EXPECT_EQ(ReadRequestBody<JobRequest>("null"), std::nullopt);
}

TEST(JobRequestBody, MembersSetOnTopOfTheDefaults) {
  auto noFix = ReadRequestBody<JobRequest>(R"({"autoFix":false})");
  JobRequest expected;
  expected.AutoFix = false;
  EXPECT_EQ(noFix, expected);

  // Names in any letter case; a null map stays null until normalised.
  auto body = ReadRequestBody<JobRequest>(
      R"({"SKILL":"neon","Prompt":"p","preset":"Full","inputs":null,)"
      R"("Options":{"aspect":"16:9"},"ATTACHMENTS":["music:t1"],"AutoFix":false,"autofix":true,)"
      R"("confirmfullaccess":true,"unknown":[1]})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Skill, "neon");
  EXPECT_EQ(body->Preset, "Full");
  // An explicit null replaces the default empty map, so code that walks Inputs needs Normalize
  // first.
  EXPECT_EQ(body->Inputs, std::nullopt);
  EXPECT_EQ(body->Options, (StringMap{{"aspect", "16:9"}}));
  EXPECT_EQ(body->Attachments, std::vector<std::string>{"music:t1"});
  EXPECT_TRUE(body->AutoFix);  // the later of two members counts
  EXPECT_TRUE(body->ConfirmFullAccess);
  JobRequest normal = body->Normalize();
  EXPECT_EQ(normal.Inputs, StringMap{});
  EXPECT_EQ(normal.Options, body->Options);

  // The strict profile matches names exactly; a null switch or a wrong kind is an error.
  EXPECT_TRUE(json::FromJson<JobRequest>(R"({"AutoFix":false})")->AutoFix);
  // Null is accepted for a map but refused for a switch, which has no unset state.
  EXPECT_THROW(ReadRequestBody<JobRequest>(R"({"autoFix":null})"), json::JsonException);
  // Values in these maps have to be strings; the number 1 is not converted.
  EXPECT_THROW(ReadRequestBody<JobRequest>(R"({"inputs":{"a":1}})"), json::JsonException);
  EXPECT_THROW(ReadRequestBody<JobRequest>(R"([])"), json::JsonException);
}

TEST(JobBriefForm, ReadMissingListsAsNullWrittenWithEveryMember) {
  auto read = json::FromJson<JobBrief>("{}");
  ASSERT_TRUE(read);
  // Uploads is unset after reading but would be empty if built in code. The difference lets
  // IsComplete tell a brief that never named its uploads from one that has none.
  EXPECT_EQ(read->Uploads, std::nullopt);
  EXPECT_FALSE(read->IsComplete());

  JobBrief made{
      .Prompt = "p", .Inputs = StringMap{}, .Options = StringMap{}, .Attachments = {{"a.png"}}};
  // Empty maps and lists count as present, so a brief without inputs, options or uploads is still
  // complete.
  EXPECT_TRUE(made.IsComplete());
  EXPECT_EQ(json::ToJson(made),
            R"({"prompt":"p","inputs":{},"options":{},"attachments":["a.png"],"uploads":[]})");
  EXPECT_EQ(json::FromJson<JobBrief>(json::ToJson(made)), made);

  auto followup = ReadRequestBody<FollowupRequest>(R"({"Message":"again"})");
  EXPECT_EQ(followup, (FollowupRequest{.Message = "again"}));
  auto withBrief = ReadRequestBody<FollowupRequest>(
      R"({"message":"m","confirmFullAccess":true,"brief":{"PROMPT":"x","inputs":{},"options":{},"attachments":[]}})");
  ASSERT_TRUE(withBrief && withBrief->Brief);
  // Ignoring letter case reaches into nested records too: PROMPT is matched inside brief.
  EXPECT_EQ(withBrief->Brief->Prompt, "x");
  EXPECT_FALSE(withBrief->Brief->IsComplete());  // no "uploads"
  EXPECT_EQ(ReadRequestBody<FollowupRequest>("{}")->Message, std::nullopt);
}

TEST(UploadRecords, TokensAndStoredNames) {
  EXPECT_EQ(
      json::ToJson(UploadInfo{.Token = std::string(32, 'a'), .FileName = "x.png", .Bytes = 12}),
      R"({"token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","fileName":"x.png","bytes":12})");
  // A token is exactly 32 characters from 0-9 and a-f. The refusals below change one thing each:
  // capital letters, one character too few, one too many, and a g at the end.
  EXPECT_TRUE(IsUploadToken("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsUploadToken("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsUploadToken(std::string(31, 'a')));
  EXPECT_FALSE(IsUploadToken(std::string(33, 'a')));
  EXPECT_FALSE(IsUploadToken("0123456789abcdef0123456789abcdeg"));

  struct Case {
    const char* In;
    const char* Out;
  };
  // Both slash and backslash separate folders, and only the part after the last one is kept. When
  // that part is empty, blank or starts with a dot, the fixed name upload.bin stands in. In the
  // long row eight characters, seven punctuation marks and the control character 0x01, each turn
  // into an underscore.
  const Case cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "passwd"},
      {"dir/sub/", "upload.bin"},
      {"", "upload.bin"},
      {".env", "upload.bin"},
      {"   ", "upload.bin"},
      {"a:b*c?d\"e<f>g|h\x01.txt", "a_b_c_d_e_f_g_h_.txt"},
      {"\xE1\xBA\xBF.png", "\xE1\xBA\xBF.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UploadFileName(c.In), c.Out) << c.In;

  // Over 255 bytes: the stem is cut on a character boundary and the extension stays.
  std::string han;
  for (int i = 0; i < 100; ++i)
    han += "\xE6\xBC\xA2";  // 漢, three bytes
  // The limit is 255 bytes, not characters. With .png, 251 bytes remain for the stem; 83
  // characters of three bytes take 249 and an 84th would not fit, so the name ends up at 253. For
  // .tar.gz only .gz counts as the extension, leaving 252 bytes for letters, which is why .tar
  // disappears. In the last row 85 characters fill the 255 exactly.
  const struct {
    std::string In;
    std::string Out;
  } longCases[] = {
      {han + ".png", han.substr(0, 83 * 3) + ".png"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::string(255, 'a')},
      {std::string(300, 'a') + ".tar.gz", std::string(252, 'a') + ".gz"},
      {"a." + han, "a." + han.substr(0, 84 * 3)},  // an "extension" that long is not kept
      {han, han.substr(0, 85 * 3)},
  };
  for (const auto& c : longCases) {
    const std::string stored = UploadFileName(c.In);
    EXPECT_EQ(stored, c.Out) << c.In;
    EXPECT_LE(stored.size(), 255u);
  }
}

// The ok member is worked out from Problems when writing and is never taken from the text that was
// read.
TEST(CheckResults, ArtifactOkIsComputedAndDefaultsApply) {
  ArtifactFacts svg{.Path = "output/logo.svg", .Type = "image", .Bytes = 120};
  EXPECT_EQ(json::ToJson(svg),
            R"({"path":"output/logo.svg","type":"image","bytes":120,"width":null,"height":null,)"
            R"("durationSeconds":null,"problems":[],"ok":true})");
  ArtifactFacts deck{.Path = "output/d.pptx", .Type = "pptx", .Bytes = 9, .Width = 12};
  EXPECT_NE(json::ToJson(deck).find(R"("width":12,"height":null)"), std::string::npos);
  auto read = json::FromJson<ArtifactFacts>(
      R"({"path":"output/","type":"job","problems":["output/ does not exist"],"ok":true})");
  // The text claims ok is true, but it also lists a problem, and the problem decides.
  EXPECT_FALSE(read->Ok());
  EXPECT_TRUE(
      json::ToJson(*read).ends_with(R"("problems":["output/ does not exist"],"ok":false})"));
  // A null problem list counts as no problems, the same as an empty one.
  EXPECT_TRUE(json::FromJson<ArtifactFacts>(R"({"problems":null})")->Ok());

  auto dep = json::FromJson<DependencyStatus>(
      R"({"kind":"node","name":"node","required":true,"ok":true,"detail":"d"})");
  // The text has no fallback member, and the flag then reads as false.
  EXPECT_FALSE(dep->Fallback);
  DependencyStatus fallback{.Kind = "bash",
                            .Name = "bash",
                            .Required = true,
                            .Ok = true,
                            .Detail = "d",
                            .Fallback = true};
  EXPECT_EQ(json::FromJson<DependencyStatus>(json::ToJson(fallback)), fallback);

  // Some kinds and tool ids differ in spelling, so the id has to be looked up and not built from
  // the kind. Kinds such as env and browser have no tool of their own and give no id, which is
  // written as null.
  EXPECT_EQ(ToolIdForKind("bgmodel"), "bg-model");
  EXPECT_EQ(ToolIdForKind("hfbrowser"), "chrome-headless-shell");
  EXPECT_EQ(ToolIdForKind("playwright"), "playwright-core");
  EXPECT_EQ(ToolIdForKind("env"), std::nullopt);
  EXPECT_EQ(ToolIdForKind("browser"), std::nullopt);
  RequirementSummary env{.Kind = "env", .Name = "FAL_KEY", .ToolId = ToolIdForKind("env")};
  EXPECT_NE(json::ToJson(env).find(R"("toolId":null,"fallback":false})"), std::string::npos);
}

TEST(InterfaceBodies, FormsOfTheApiRecords) {
  EXPECT_EQ(json::ToJson(ApiError{.Error = "job is not running"}),
            R"({"error":"job is not running"})");

  // Compares whole records, so the members that were not sent must also have their default values.
  EXPECT_EQ(ReadRequestBody<ApprovalAnswer>(R"({"allow":true})"), (ApprovalAnswer{.Allow = true}));
  EXPECT_EQ(ReadRequestBody<ApprovalAnswer>(R"({"Allow":false,"ALWAYS":true})"),
            (ApprovalAnswer{.Allow = false, .Always = true}));
  EXPECT_EQ(ReadRequestBody<ApprovalAnswer>("{}"), ApprovalAnswer{});
  EXPECT_EQ(ReadRequestBody<ApprovalAnswer>("null"), std::nullopt);
  // The text "true" is not accepted as a switch: request bodies ignore letter case in names but do
  // not convert strings.
  EXPECT_THROW(ReadRequestBody<ApprovalAnswer>(R"({"allow":"true"})"), json::JsonException);

  auto write = ReadRequestBody<CredentialWrite>(R"({"NAME":"FAL_KEY","Value":"s3cret"})");
  EXPECT_EQ(write, (CredentialWrite{.Name = "FAL_KEY", .Value = "s3cret"}));
  // The printed form leaves Value out, so a credential does not end up in text made for logs or
  // messages. The JSON reader does fill it, as the line before shows.
  EXPECT_EQ(json::ToDisplayString(*write), "CredentialWrite { Name = FAL_KEY }");
  EXPECT_EQ(ReadRequestBody<CredentialWrite>(R"({"name":"X_Y"})")->Value, std::nullopt);

  struct NameCase {
    std::string Name;
    bool Valid;
  };
  // A name has 3 to 64 characters, starts with a capital letter and may hold underscores further
  // on. The pairs AB and ABC, and 64 and 65 letters, sit on either side of the two limits.
  const NameCase names[] = {{"FAL_KEY", true},
                            {"fal_key", false},
                            {"AB", false},
                            {"ABC", true},
                            {"1AB", false},
                            {"_AB", false},
                            {std::string(64, 'A'), true},
                            {std::string(65, 'A'), false},
                            {"A-B", false}};
  for (const auto& c : names)
    EXPECT_EQ(IsCredentialName(c.Name), c.Valid) << c.Name;
  // Pins the size of the list, so adding or removing a known name has to be matched here.
  EXPECT_EQ(KnownCredentialNames.size(), 10u);

  HealthInfo health{.Status = "ok", .Version = "0.1.0", .SkillsRoot = "/a;/b", .SkillCount = 0};
  EXPECT_EQ(json::ToJson(health),
            R"({"status":"ok","version":"0.1.0","skillsRoot":"/a;/b","skillCount":0})");
  // Built in code, the lists start empty and are written as []; the next test shows that null
  // lists read from text stay null.
  DoctorReport report{.JobsRoot = "/jobs"};
  EXPECT_EQ(json::ToJson(report),
            R"({"runners":[],"tools":[],"credentials":[],"skillsRoots":[],"jobsRoot":"/jobs"})");
}

TEST(RecordsReadBack, HoldWhatTheTextHeld) {
  // Null and absent members are written back as null, never as an empty value.
  const std::string doctor =
      R"({"runners":[],"tools":null,"credentials":null,"skillsRoots":["/s"],"jobsRoot":"/j"})";
  // Tools and credentials are null here while runners is an empty list, so the comparison fails if
  // reading or writing merges the two states.
  EXPECT_EQ(json::ToJson(json::FromJson<DoctorReport>(doctor).value()), doctor);
  const SkillManifest manifest = json::FromJson<SkillManifest>("{}").value();
  // The default "en" applies only to a manifest built in code. One that was read without the
  // member stays unset, so the reader of the value can tell a stated language from a missing one.
  EXPECT_EQ(manifest.ContentLang, std::nullopt);
  EXPECT_NE(json::ToJson(manifest).find(R"("contentLang":null)"), std::string::npos);
  EXPECT_EQ(SkillManifest{}.ContentLang, "en") << "as built";
}

TEST(JobViewForm, MembersInOrderWithNullsAndThePresetName) {
  // Sets some members and leaves others out, so that the text shows both given values and
  // defaults. Preset is a string in this record, unlike the number in a job's spec.
  JobView view{.Id = "j",
               .Runner = "fake",
               .Preset = "Full",
               .Status = JobStatus::Completed,
               .CreatedAt = DateTimeOffset::FromUnixSeconds(1'767'225'600),
               .Workspace = "/w",
               .Versions = 2,
               .Files = {"index.html"},
               .CostUsd = 0.5,
               .LastSeq = 40,
               .ToolCalls = 3};
  // Member order is part of the comparison. Unset optional members appear as null and are not
  // dropped, and counts that were not set appear as 0.
  EXPECT_EQ(
      json::ToJson(view),
      R"({"id":"j","skill":null,"title":null,"category":null,"runner":"fake","preset":"Full",)"
      R"("status":"Completed","createdAt":"2026-01-01T00:00:00+00:00","finishedAt":null,)"
      R"("workspace":"/w","sessionId":null,"turns":0,"versions":2,"files":["index.html"],)"
      R"("inputTokens":0,"outputTokens":0,"costUsd":0.5,"message":null,"parentJobId":null,)"
      R"("lastSeq":40,"cacheReadTokens":0,"toolCalls":3,"model":null,"effort":null})");
  RunnerInfo fake{.Name = "fake",
                  .DisplayName = "Fake (replay)",
                  .Installed = true,
                  .Version = "builtin",
                  .Detail = "canned script",
                  .SupportsApproval = true};
  // The first piece needs its own delimiter j because the display name ends in a bracket followed
  // by a quote, which would close an ordinary raw string early.
  EXPECT_EQ(json::ToJson(std::vector<RunnerInfo>{fake}),
            R"j([{"name":"fake","displayName":"Fake (replay)","installed":true,)j"
            R"("version":"builtin","detail":"canned script","supportsApproval":true}])");
  EXPECT_EQ(json::ToJson(PendingApproval{
                .JobId = "j", .Id = "ap-0123456789a", .Action = "a", .Detail = "{}"}),
            R"({"jobId":"j","id":"ap-0123456789a","action":"a","detail":"{}"})");
}

TEST(RunnerContract, HandlersCompareByTargetAndLayoutsByValue) {
  int calls = 0;
  // The lambda holds calls by reference, so the counter has to outlive the handler and its copies.
  ApprovalHandler allow = [&](std::string_view action, std::string_view, std::stop_token) {
    ++calls;
    return action == "write_file";
  };
  ApprovalHandler copy = allow;
  // Copies count as equal because they share one target. A std::function offers no such
  // comparison, and the comparison of whole run specs below needs it.
  EXPECT_EQ(allow, copy);
  EXPECT_TRUE(copy("write_file", "{}", {}));
  EXPECT_FALSE(allow("shell", "{}", {}));
  // The calls through the copy and through the original both land in the same counter.
  EXPECT_EQ(calls, 2);
  ApprovalHandler absent;
  EXPECT_FALSE(absent);
  // An empty handler can be called and answers no, where an empty std::function would throw.
  EXPECT_FALSE(absent("write_file", "{}", {}));  // nobody to ask: not allowed
  ApprovalHandler other = [](std::string_view, std::string_view, std::stop_token) { return true; };
  // The two are equal only if they have the same target; a handler made from another lambda
  // differs from the first.
  EXPECT_NE(allow, other);

  AgentRunSpec spec{
      .WorkspaceDir = "/w", .Prompt = "p", .ExtraEnv = {{"FAL_KEY", "k"}}, .Approve = allow};
  AgentRunSpec rewritten = spec;
  rewritten.Prompt = "p2";
  EXPECT_NE(rewritten, spec);
  rewritten.Prompt = "p";
  // With the prompt put back, the copied spec equals the first again, handler included. If copying
  // gave the handler a new identity, this would fail.
  EXPECT_EQ(rewritten, spec);
  EXPECT_EQ(SkillInstallLayout{".agents/skills"}, SkillInstallLayout{".agents/skills"});

  RunnerStartException missing(ErrorKind::NotInstalled, "'codex' not found on PATH");
  // The message joins the kind's name and the text with a colon, the same form as the reason of a
  // scheduled retry.
  EXPECT_EQ(missing.FailureMessage(), "NotInstalled: 'codex' not found on PATH");
}

}  // namespace
}  // namespace wf
