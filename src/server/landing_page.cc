/*
 * Renders a fixed HTML template once into a string holding the service name, its version, a
 * stylesheet, a list of links and an optional table of parameters, and then serves that string at
 * "/". NewLandingPage turns its arguments into a TemplateData of named texts and lists of
 * per-record texts, calls Parse on every invocation, executes the result and moves the page into a
 * handler. ServeHTTP only compares the path and copies the stored page into each reply.
 * kDefaultCSS is both the fallback stylesheet and the value DefaultLandingPageCSS returns, so
 * tests can look for it in a rendered page.
 */
#include "server/landing_page.h"

#include <utility>

#include "server/text_template.h"

namespace conntally::server {
namespace {

// The page. Every value is inserted verbatim; line breaks and indentation are only for
// whoever reads the page source.
constexpr std::string_view kLandingPageTemplate = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>{{Name}}</title>
    <style>{{CSS}}</style>
</head>
<body>
    <div class="container">
        <h1>{{Name}}</h1>
        <p class="version">Version: {{Version}}</p>
        <div class="links-container">{{each Links}}
            <a href="{{Address}}" class="link-button">{{Text}}</a>{{end}}
        </div>{{if Parameters}}
        <div class="parameters-container">
            <h2>Configuration Parameters</h2>
            <table class="parameters-table">
                <thead>
                    <tr>
                        <th>Parameter</th>
                        <th>Value</th>
                    </tr>
                </thead>
                <tbody>{{each Parameters}}
                    <tr>
                        <td>{{Name}}</td>
                        <td>{{Value}}</td>
                    </tr>{{end}}
                </tbody>
            </table>
        </div>{{end}}
    </div>
</body>
</html>
)html";

// Two rule sets. The second repeats every rule of the first and adds the animations,
// which replace the first set's entrance effects (its fadeInDown stays defined, unused).
// The page itself has no list and no button; their rules are kept for pages that do.
constexpr std::string_view kDefaultCSS = R"css(
        /* 基础设置 */
        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
            margin: 0;
            padding: 0;
            text-align: center;
            transition: all 0.3s ease-in-out;
            min-height: 100vh;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
        }

        /* 标题样式 */
        h1 {
            font-size: 4.5em;
            font-weight: bold;
            margin: 20px 0;
            color: #fff;
            text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
            animation: fadeInDown 1s ease-in-out;
        }

        h2 {
            font-size: 2.8em;
            font-weight: 500;
            margin: 15px 0;
            color: #f0f0f0;
            text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.3);
            animation: fadeInUp 1s ease-in-out;
        }

        /* 列表样式 */
        ul {
            list-style-type: none;
            padding: 0;
            margin: 50px 0;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        ul li {
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            margin: 15px 0;
            padding: 25px;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            transition: transform 0.4s ease, box-shadow 0.4s ease;
            cursor: pointer;
        }

        ul li:hover {
            transform: translateY(-5px) scale(1.05);
            box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
        }

        /* 链接样式 */
        a {
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.15);
            display: inline-block;
            transition: background 0.3s ease, transform 0.3s ease;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.25);
            transform: scale(1.1);
        }

        /* 段落样式 */
        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin-top: 20px;
            text-align: center;
        }

        p.version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin-top: 50px;
        }

        /* 按钮样式 */
        button {
            font-size: 1.4em;
            padding: 12px 30px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            color: #ffffff;
            cursor: pointer;
            transition: all 0.3s ease;
        }

        button:hover {
            background: rgba(255, 255, 255, 0.3);
            transform: scale(1.1);
        }

        /* 响应式优化 */
        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }

            h2 {
                font-size: 2.2em;
            }

            ul li {
                width: 90%;
                font-size: 1.4em;
            }
        }

        /* 动画效果 */
        @keyframes fadeInDown {
            from {
                opacity: 0;
                transform: translateY(-20px);
            }
            to {
                opacity: 1;
                transform: translateY(0);
            }
        }

        @keyframes fadeInUp {
            from {
                opacity: 0;
                transform: translateY(20px);
            }
            to {
                opacity: 1;
                transform: translateY(0);
            }
        }

        /* 基础设置 */
        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
            margin: 0;
            padding: 0;
            text-align: center;
            transition: all 0.3s ease-in-out;
            min-height: 100vh;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            animation: gradientShift 8s infinite alternate ease-in-out;
        }

        /* 标题样式 */
        h1 {
            font-size: 4.5em;
            font-weight: bold;
            margin: 20px 0;
            color: #fff;
            text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
            animation: bounce 3s infinite ease-in-out;
        }

        h2 {
            font-size: 2.8em;
            font-weight: 500;
            margin: 15px 0;
            color: #f0f0f0;
            text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.3);
            animation: fadeInUp 2s infinite alternate ease-in-out;
        }

        /* 列表样式 */
        ul {
            list-style-type: none;
            padding: 0;
            margin: 50px 0;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        ul li {
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            margin: 15px 0;
            padding: 25px;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            transition: transform 0.4s ease, box-shadow 0.4s ease;
            cursor: pointer;
            animation: float 5s infinite alternate ease-in-out;
        }

        ul li:hover {
            transform: translateY(-5px) scale(1.05);
            box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
        }

        /* 链接样式 */
        a {
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.15);
            display: inline-block;
            transition: background 0.3s ease, transform 0.3s ease;
            animation: pulse 3s infinite ease-in-out;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.25);
            transform: scale(1.1);
        }

        /* 段落样式 */
        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin-top: 20px;
            text-align: center;
        }

        p.version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin-top: 50px;
        }

        /* 按钮样式 */
        button {
            font-size: 1.4em;
            padding: 12px 30px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            color: #ffffff;
            cursor: pointer;
            transition: all 0.3s ease;
            animation: pulse 4s infinite ease-in-out;
        }

        button:hover {
            background: rgba(255, 255, 255, 0.3);
            transform: scale(1.1);
        }

        /* 响应式优化 */
        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }

            h2 {
                font-size: 2.2em;
            }

            ul li {
                width: 90%;
                font-size: 1.4em;
            }
        }

        /* 动画效果 */
        @keyframes gradientShift {
            from {
                background: linear-gradient(45deg, #6e7dff, #00b5e2);
            }
            to {
                background: linear-gradient(45deg, #00b5e2, #6e7dff);
            }
        }

        @keyframes bounce {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        @keyframes fadeInUp {
            0%, 100% {
                opacity: 0.7;
                transform: translateY(10px);
            }
            50% {
                opacity: 1;
                transform: translateY(0);
            }
        }

        @keyframes float {
            from {
                transform: translateY(0);
            }
            to {
                transform: translateY(-10px);
            }
        }

        @keyframes pulse {
            0% {
                transform: scale(1);
            }
            50% {
                transform: scale(1.05);
            }
            100% {
                transform: scale(1);
            }
        }
    )css";

}  // namespace

// Only the path decides the answer; the method and headers play no part. The page is the one
// rendered at construction, so every 200 reply carries identical bytes.
http::Response LandingPageHandler::ServeHTTP(const http::Request& request) const {
  // The comparison is exact: "/index.html", "/healthz/" and an empty path all fail it and get the
  // shared 404 reply. The query is kept outside path, so "/?x=1&y" still matches.
  if (request.path != "/") return http::NotFoundResponse();
  http::Response r;
  // Status 200 is used for every method, HEAD and POST included.
  r.status = 200;
  // This charset agrees with the meta charset that the template declares.
  r.headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  // The stored page is copied into the reply. landingPage_ itself is never modified, so concurrent
  // calls only read it.
  r.body = landingPage_;
  return r;
}

// The lists are taken by value so callers can move them in. The string views are copied before
// this returns, so none of them needs to outlive the call.
util::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                std::vector<LandingPageLinks> links, std::string_view version,
                                                std::vector<LandingPageParameter> parameters) {
  // The config gathers owned copies of every input and is local: once the page is rendered, only
  // the resulting string survives. An empty css is the only way to get kDefaultCSS. A stylesheet
  // of a single space is kept and used as is, and no default rule applies.
  const LandingPageConfig config{
      .CSS = std::string(css.empty() ? kDefaultCSS : css),
      .Name = std::string(name),
      .Links = std::move(links),
      .Version = std::string(version),
      .Parameters = std::move(parameters),
  };

  // TemplateData has two parts: named texts for placeholder fields, and named lists of nested
  // TemplateData records that the template's each blocks walk and its if block tests.
  TemplateData data;
  // These top-level keys match the template's placeholders exactly. {{Name}} appears twice, in the
  // title and in the h1, and both places get this value.
  data.texts = {{"CSS", config.CSS}, {"Name", config.Name}, {"Version", config.Version}};
  // operator[] creates the "Links" entry even when no links are given, so the list exists and
  // simply renders nothing. With kLinks' two entries, the loop emits two anchors in the given
  // order.
  auto& link_records = data.lists["Links"];
  for (const LandingPageLinks& link : config.Links) {
    // Each link becomes a record with the texts Address and Text and an empty list map.
    link_records.push_back(TemplateData{{{"Address", link.Address}, {"Text", link.Text}}, {}});
  }
  // This entry is also created when empty. The template tests it with {{if Parameters}}, and an
  // empty list drops the whole table, including its heading.
  auto& parameter_records = data.lists["Parameters"];
  for (const LandingPageParameter& parameter : config.Parameters) {
    // Inside the parameter loop {{Name}} yields the row's name, not the service name, so a row
    // named "Port" prints "Port" in its first cell.
    parameter_records.push_back(TemplateData{{{"Name", parameter.Name}, {"Value", parameter.Value}}, {}});
  }

  // A parse failure is handed back unchanged, and no handler is built.
  auto page_template = TextTemplate::Parse("landingPage", kLandingPageTemplate);
  // std::unexpected rewraps the error in this function's Result type, because Parse's Result holds
  // a template, not a handler.
  if (!page_template) return std::unexpected(page_template.error());
  // Execution fills each placeholder verbatim from data. Its error is also passed through
  // unchanged.
  auto page = page_template->Execute(data);
  if (!page) return std::unexpected(page.error());
  // The private constructor is reachable here only through the friend declaration. The page string
  // is moved, not copied, into the handler.
  return LandingPageHandler(std::move(*page));
}

// The view refers to static storage, so it stays valid for the whole program.
std::string_view DefaultLandingPageCSS() { return kDefaultCSS; }

}  // namespace conntally::server
