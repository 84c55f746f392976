<%@ page session="false" contentType="text/html; charset=UTF-8" %><!DOCTYPE html>
<html>
<head>
<title>Shop: order ${receipt.order}</title>
</head>
<body>
<h1>Order ${receipt.order}</h1>
<p>${receipt.line}</p>
</body>
</html>
